// The Fingerprint names the key: same key, same Fingerprint, whatever else the certificate says.
#include "tlstrust/fingerprint.hpp"

#include <gtest/gtest.h>

#include "support/pki.hpp"

namespace tlstrust {
namespace {

using testsupport::CertSpec;
using testsupport::IssueSelfSigned;
using testsupport::Key;

TEST(Fingerprint, NamesTheKeyNotTheCertificate) {
  const Key key = Key::GenerateEc();
  const Key other = Key::GenerateEc();
  const auto a = IssueSelfSigned(key, {.common_name = "a", .dns_names = {"a.test"}});
  const auto b = IssueSelfSigned(key, {.common_name = "b", .not_after_days = 10});
  const auto ca = IssueSelfSigned(other, {.common_name = "CA", .is_ca = true});
  // Same key again, but signed by a different authority, so the issuer must not affect the result.
  const auto issued = testsupport::Issue(key, {.common_name = "c"}, ca, other);

  const std::string fp = Fingerprint(a.get());
  // "SHA256:" takes 7 characters, and a 32-byte hash in base64 without padding takes 43.
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  // The search starts after the prefix, whose colon is not in the set; a padding "=" would be
  // found and fail the test.
  EXPECT_EQ(
      fp.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 7),
      std::string::npos);
  EXPECT_EQ(Fingerprint(b.get()), fp);
  EXPECT_EQ(Fingerprint(issued.get()), fp);
  EXPECT_NE(Fingerprint(ca.get()), fp);

  const auto from_der = Fingerprint(a.Der());
  ASSERT_TRUE(from_der.has_value()) << from_der.error().Message();
  EXPECT_EQ(*from_der, fp);

  // RSA keys have a different SubjectPublicKeyInfo shape; still 50 characters.
  const Key rsa = Key::GenerateRsa();
  EXPECT_EQ(Fingerprint(IssueSelfSigned(rsa, {.common_name = "r"}).get()).size(), 50u);
}

TEST(Fingerprint, DerThatDoesNotParseIsAnError) {
  const auto cert = IssueSelfSigned(Key::GenerateEc(), {.common_name = "x"});
  const std::string der = cert.Der();
  // The last two are a real certificate one byte short and one byte too long: the input must be
  // exactly one certificate, with nothing left over.
  for (const std::string& bad : {std::string(), std::string("not a certificate"),
                                 der.substr(0, der.size() - 1), der + "x"}) {
    const auto fp = Fingerprint(bad);
    ASSERT_FALSE(fp.has_value());
    // Only the prefix is compared, as the rest of the message differs with the kind of damage.
    EXPECT_TRUE(fp.error().Message().starts_with("x509: ")) << fp.error().Message();
  }
}

}  // namespace
}  // namespace tlstrust
