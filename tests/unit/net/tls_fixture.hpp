#pragma once

#include <cstdlib>
#include <string>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace nettest {

// A CA, an intermediate and a leaf for localhost and 127.0.0.1, with the CA made the only root
// that ordinary verification trusts (OpenSSL's default paths honour SSL_CERT_FILE).
struct TestPki {
  TestPki() {
    using testsupport::CertSpec;
    ca_key = testsupport::Key::GenerateEc();
    ca = testsupport::IssueSelfSigned(ca_key, CertSpec{.common_name = "Test Root", .is_ca = true});
    mid_key = testsupport::Key::GenerateEc();
    mid = testsupport::Issue(mid_key, CertSpec{.common_name = "Test Intermediate", .is_ca = true},
                             ca, ca_key);
    leaf_key = testsupport::Key::GenerateEc();
    leaf = testsupport::Issue(
        leaf_key,
        CertSpec{
            .common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}},
        mid, mid_key);
    ca_file = dir.Path() + "/ca.pem";
    testsupport::WriteFile(ca_file, ca.Pem());
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  }
  testsupport::TlsIdentity Identity() const { return {leaf.Pem() + mid.Pem(), leaf_key.Pem()}; }

  testsupport::TempDir dir;
  testsupport::Key ca_key, mid_key, leaf_key;
  testsupport::Cert ca, mid, leaf;
  std::string ca_file;
};

}  // namespace nettest
