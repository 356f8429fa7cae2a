/*
 * Builds a root, an intermediate signed by it and two leaves signed by the intermediate, ready for
 * verification tests. Members are initialized in the order of declaration, so a key or issuer must
 * stay above the certificates that use it. Both leaves share one key.
 */
#pragma once

#include "support/pki.hpp"

namespace tlstrust {

// A private authority with an intermediate, and leaves for the name chat.test and 127.0.0.1.
struct TestPki {
  testsupport::Key root_key = testsupport::Key::GenerateEc();
  testsupport::Cert root =
      testsupport::IssueSelfSigned(root_key, {.common_name = "Test Root CA", .is_ca = true});
  testsupport::Key mid_key = testsupport::Key::GenerateEc();
  testsupport::Cert mid = testsupport::Issue(
      mid_key, {.common_name = "Test Issuing CA", .is_ca = true}, root, root_key);
  testsupport::Key leaf_key = testsupport::Key::GenerateEc();
  testsupport::Cert leaf = testsupport::Issue(
      leaf_key, {.common_name = "chat.test", .dns_names = {"chat.test"}}, mid, mid_key);
  testsupport::Cert ip_leaf = testsupport::Issue(
      leaf_key, {.common_name = "ip", .ip_addresses = {"127.0.0.1", "::1"}}, mid, mid_key);
};

}  // namespace tlstrust
