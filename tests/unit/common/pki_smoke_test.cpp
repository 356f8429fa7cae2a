// The test certificates themselves: a chain they make must verify, or every TLS test lies.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "support/pki.hpp"

namespace testsupport {
namespace {

TEST(Pki, ChainVerifiesAndDigestsAreAsAsked) {
  const Key ca_key = Key::GenerateEc();
  const Cert ca = IssueSelfSigned(ca_key, {.common_name = "Test Root", .is_ca = true});
  const Key mid_key = Key::GenerateEc();
  const Cert mid = Issue(mid_key, {.common_name = "Test Mid", .is_ca = true}, ca, ca_key);
  const Key leaf_key = Key::GenerateEc();
  const Cert leaf =
      Issue(leaf_key, {.common_name = "chat.test", .dns_names = {"chat.test"}}, mid, mid_key);

  // Only the root goes into the store. The intermediate is handed over as untrusted, so
  // verification has to build leaf, intermediate, root by itself.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push takes no reference, so sk_X509_free below releases just the stack and the certificate
  // stays with its Cert.
  sk_X509_push(untrusted, mid.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  // Makes the leaf's DNS name part of the verification; length 0 means that the name is
  // NUL-terminated.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "chat.test", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context goes first because it points to the store and the stack.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  const Key rsa = Key::GenerateRsa();
  // An RSA key, since the signature expected below is MD5 with RSA.
  const Cert md5 = IssueSelfSigned(rsa, {.common_name = "old", .digest = CertSpec::Digest::kMd5});
  EXPECT_EQ(X509_get_signature_nid(md5.get()), NID_md5WithRSAEncryption);
  EXPECT_NE(leaf.Pem().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(leaf_key.Pem().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace testsupport
