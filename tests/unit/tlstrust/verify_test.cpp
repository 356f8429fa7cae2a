// Ordinary verification and the self-signed test, each against certificates made here.
#include "tlstrust/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "scoped_env.hpp"
#include "support/process.hpp"
#include "test_pki.hpp"

namespace tlstrust {
namespace {

using testsupport::Cert;
using testsupport::CertSpec;
using testsupport::Issue;
using testsupport::IssueSelfSigned;
using testsupport::Key;

TEST(HostName, SplitsLikeAUrlHost) {
  // An address that does not split cleanly into host and port comes back unchanged. Brackets are
  // therefore dropped from "[::1]:7347" but kept in "[::1]", which has no port. ":7347" does split
  // and gives an empty host, which verifyChain refuses in the case "empty host" below.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:7347", "localhost"},
      {"chat.test:443", "chat.test"},
      {"[::1]:7347", "::1"},
      {"127.0.0.1:", "127.0.0.1"},
      {":7347", ""},
      {"localhost", "localhost"},  // no port: the whole address
      {"::1", "::1"},              // too many colons
      {"[::1]", "[::1]"},          // missing port
      {"a:b:c", "a:b:c"},
      {"[::1]x:1", "[::1]x:1"},
      {"a]:1", "a]:1"},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(hostName(address), host) << address;
}

TEST(VerifyChain, PathValidationOutcomes) {
  const TestPki pki;
  // One key serves all the leaves made here; the cases differ in names, dates, digest and issuer.
  const Key key = Key::GenerateEc();
  const Cert expired = Issue(key,
                             {.common_name = "old",
                              .dns_names = {"chat.test"},
                              .not_before_days = -30,
                              .not_after_days = -1},
                             pki.mid, pki.mid_key);
  // Has no DNS names. OpenSSL by default falls back to the common name for such a certificate, and
  // the case below demands a mismatch instead.
  const Cert cn_only = Issue(key, {.common_name = "chat.test"}, pki.mid, pki.mid_key);
  // The weak digest is in the intermediate's signature on this leaf, so the chain is complete and
  // the name fits, and the digest alone must cause the refusal.
  const Cert sha1 = Issue(
      key, {.common_name = "sha1", .dns_names = {"chat.test"}, .digest = CertSpec::Digest::kSha1},
      pki.mid, pki.mid_key);
  const Cert wildcard =
      Issue(key, {.common_name = "w", .dns_names = {"*.chat.test"}}, pki.mid, pki.mid_key);
  // The matching case describes this as no extended key usage at all, and expects the certificate
  // to be accepted for a server.
  const Cert client_only =
      Issue(key, {.common_name = "c", .dns_names = {"chat.test"}, .server_auth = false}, pki.mid,
            pki.mid_key);
  const Cert self = IssueSelfSigned(key, {.common_name = "chat.test", .dns_names = {"chat.test"}});
  // Holds just the root, so the intermediate has to come from the chain that the server sends.
  const RootPool pool = MakeRootPool(std::vector<X509*>{pki.root.get()});

  struct Case {
    const char* name;
    // The first entry is the certificate to verify. The others are candidates for building the
    // path, in any order: one case puts an unrelated certificate between leaf and intermediate.
    std::vector<X509*> chain;
    std::string host;
    // The exact message expected, or nothing when the chain must be accepted.
    std::optional<std::string> error;
  };
  // The wildcard stands for one label: "*.chat.test" covers a.chat.test but not a.b.chat.test. A
  // host that is an IP address is matched against the certificate's addresses, not its DNS names,
  // and fails with a message of its own. "[::1]" must work with its brackets, since hostName
  // returns it that way when the port is missing.
  const Case cases[] = {
      {"full chain", {pki.leaf.get(), pki.mid.get()}, "chat.test", std::nullopt},
      {"letter case of the name", {pki.leaf.get(), pki.mid.get()}, "CHAT.test", std::nullopt},
      {"wildcard", {wildcard.get(), pki.mid.get()}, "a.chat.test", std::nullopt},
      {"wildcard covers one label",
       {wildcard.get(), pki.mid.get()},
       "a.b.chat.test",
       "hostname mismatch"},
      {"IP address", {pki.ip_leaf.get(), pki.mid.get()}, "127.0.0.1", std::nullopt},
      {"IPv6 address", {pki.ip_leaf.get(), pki.mid.get()}, "::1", std::nullopt},
      {"bracketed IPv6", {pki.ip_leaf.get(), pki.mid.get()}, "[::1]", std::nullopt},
      {"extra certificates are only candidates",
       {pki.leaf.get(), self.get(), pki.mid.get(), pki.root.get()},
       "chat.test",
       std::nullopt},
      {"no extended key usage at all",
       {client_only.get(), pki.mid.get()},
       "chat.test",
       std::nullopt},
      {"missing intermediate",
       {pki.leaf.get()},
       "chat.test",
       "unable to get local issuer certificate"},
      {"wrong name", {pki.leaf.get(), pki.mid.get()}, "other.test", "hostname mismatch"},
      {"name given as IP", {pki.leaf.get(), pki.mid.get()}, "127.0.0.1", "IP address mismatch"},
      {"common name is no host name",
       {cn_only.get(), pki.mid.get()},
       "chat.test",
       "hostname mismatch"},
      {"empty host", {pki.leaf.get(), pki.mid.get()}, "", "hostname mismatch"},
      {"expired", {expired.get(), pki.mid.get()}, "chat.test", "certificate has expired"},
      {"self-signed", {self.get()}, "chat.test", "self-signed certificate"},
      {"SHA-1 below the root",
       {sha1.get(), pki.mid.get()},
       "chat.test",
       "CA signature digest algorithm too weak"},
  };
  for (const Case& c : cases) {
    const auto err = verifyChain(c.chain, c.host, pool);
    EXPECT_EQ(err ? std::optional(err->Message()) : std::nullopt, c.error) << c.name;
  }
}

TEST(VerifyChain, SystemRootsComeFromTheEnvironment) {
  const TestPki pki;
  testsupport::TempDir tmp;
  const std::string bundle = tmp.Path() + "/roots.pem";
  const std::vector<X509*> chain{pki.leaf.get(), pki.mid.get()};
  testsupport::WriteFile(bundle, pki.root.Pem());
  {
    // The directory holds no file with a hashed name, so the root can come from the bundle alone.
    ScopedEnv env{{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", tmp.Path()}};
    // A null pool selects the system's roots, which follow the two environment variables at the
    // time of the call.
    const auto err = verifyChain(chain, "chat.test", nullptr);
    // The message is evaluated only when the expectation fails, so an empty err is not
    // dereferenced on success.
    EXPECT_FALSE(err.has_value()) << err->Message();
  }
  {
    // none.pem is never written. The missing file gives no error of its own; the chain simply
    // finds no root. Both variables are set to keep the machine's real roots out of the result.
    ScopedEnv env{{"SSL_CERT_FILE", tmp.Path() + "/none.pem"}, {"SSL_CERT_DIR", tmp.Path()}};
    const auto err = verifyChain(chain, "chat.test", nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "unable to get local issuer certificate");
  }
  {
    // A hashed certificate directory, as c_rehash leaves it.
    const std::string hashed = tmp.Path() + "/hashed";
    ASSERT_EQ(::mkdir(hashed.c_str(), 0700), 0);
    char name[16];
    // The name under which OpenSSL looks for this root: eight hexadecimal digits of the subject
    // hash and the counter 0.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(pki.root.get()));
    testsupport::WriteFile(hashed + "/" + name, pki.root.Pem());
    // The bundle is missing here, so success proves that the directory was searched.
    ScopedEnv env{{"SSL_CERT_FILE", tmp.Path() + "/none.pem"}, {"SSL_CERT_DIR", hashed}};
    const auto err = verifyChain(chain, "chat.test", nullptr);
    EXPECT_FALSE(err.has_value()) << err->Message();
  }
}

TEST(SelfSigned, NamesAndOwnSignature) {
  const TestPki pki;
  const Key ec = Key::GenerateEc();
  const Key rsa = Key::GenerateRsa();
  // An issuer that shares the key ec with some certificates below but spells its name in capitals,
  // which lets the table vary name and key separately.
  const Cert upper = IssueSelfSigned(ec, {.common_name = "SERVER"});
  struct Case {
    const char* name;
    // Held by value, so certificates made inside the table stay alive until the loop has used
    // them.
    Cert cert;
    bool self_signed;
  };
  // Two things must hold: subject and issuer are identical, and the certificate's own key verifies
  // its signature. Dates play no part, so an expired one still counts, and SHA-1 is accepted while
  // MD5 is not. In the last case the signature fits, because ec is both the issuer's key and its
  // own, and "server" against "SERVER" decides. OpenSSL's usual name comparison ignores letter
  // case and would call them equal.
  const Case cases[] = {
      {"EC", IssueSelfSigned(ec, {.common_name = "server"}), true},
      {"RSA SHA-256", IssueSelfSigned(rsa, {.common_name = "server"}), true},
      {"RSA SHA-1", IssueSelfSigned(rsa, {.common_name = "s", .digest = CertSpec::Digest::kSha1}),
       true},
      {"expired", IssueSelfSigned(ec, {.common_name = "s", .not_after_days = -1}), true},
      {"root authority", pki.root, true},
      {"RSA MD5", IssueSelfSigned(rsa, {.common_name = "s", .digest = CertSpec::Digest::kMd5}),
       false},
      {"issued by an authority", pki.leaf, false},
      // Same name as the issuer, signed by another key.
      {"same name, other key", Issue(Key::GenerateEc(), {.common_name = "SERVER"}, upper, ec),
       false},
      // Names equal but for letter case, signed by its own key.
      {"names differ in case", Issue(ec, {.common_name = "server"}, upper, ec), false},
  };
  for (const Case& c : cases) EXPECT_EQ(selfSigned(c.cert.get()), c.self_signed) << c.name;
}

TEST(IssuerCommonName, OfTheIssuer) {
  const TestPki pki;
  // The leaf's own common name is chat.test; the expected text is that of the intermediate which
  // signed it.
  EXPECT_EQ(issuerCommonName(pki.leaf.get()), "Test Issuing CA");
  EXPECT_EQ(issuerCommonName(pki.root.get()), "Test Root CA");
  const Key key = Key::GenerateEc();
  // An empty common name gives an empty string. The temporary certificate lives until the end of
  // the full expression, so the pointer from get() is valid during the call.
  EXPECT_EQ(issuerCommonName(IssueSelfSigned(key, {.common_name = ""}).get()), "");
  // Quotes and letters beyond ASCII come back as plain UTF-8, without the escapes that OpenSSL's
  // printed name formats may add.
  EXPECT_EQ(issuerCommonName(IssueSelfSigned(key, {.common_name = "zoë \"x\""}).get()),
            "zoë \"x\"");
}

}  // namespace
}  // namespace tlstrust
