// The verification hook as the TLS client calls it: DER chains in, accept or refuse out, with
// the file and the notices as a user would find them.
#include "tlstrust/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/quote.hpp"
#include "scoped_env.hpp"
#include "support/process.hpp"
#include "test_pki.hpp"
#include "tlstrust/fingerprint.hpp"

namespace tlstrust {
namespace {

using testsupport::Cert;
using testsupport::CertSpec;
using testsupport::Issue;
using testsupport::IssueSelfSigned;
using testsupport::Key;

// Keeps the given order, which is the order of a TLS chain: the server's own certificate first,
// then its issuers.
std::vector<std::string> ders(std::initializer_list<const Cert*> certs) {
  std::vector<std::string> out;
  for (const Cert* c : certs) out.push_back(c->Der());
  return out;
}

// The expected warning, whole. The issuer passes through common::Quote because a certificate may
// put any characters in its name; the host is given without port or brackets.
std::string warning(std::string_view issuer, std::string_view host, std::string_view why) {
  return "* warning: this certificate is issued by " + common::Quote(issuer) +
         " but didn't verify for " + std::string(host) + " (" + std::string(why) +
         "). Connecting by IP instead of the domain name? Or the server uses cert.pem instead of "
         "fullchain.pem? It's trusted on first use for now, and will be refused after the server "
         "renews it\n";
}

// Each test has its own HOME and known_servers file. The file lives through all dials of a test,
// so a test can record a key in one dial and check it in the next.
class Hook : public ::testing::Test {
 protected:
  Hook() : env_{{"HOME", home_.Path()}} {}

  // Runs the hook of fresh settings, as one dial does.
  std::optional<common::Error> dial(const std::string& address,
                                    const std::vector<std::string>& chain) {
    // Cleared first, so that afterwards notices_ holds the output of this dial alone.
    notices_.clear();
    // The settings are new each time and keep a reference to notices_, which verify fills later.
    // Trust can therefore pass from one dial to the next only through the file. The pool argument
    // replaces the system's roots with the test root.
    const common::TlsConfig config = clientConfig(address, path(), notices_, pool_);
    return config.verify(chain);
  }
  std::string path() const { return home_.Path() + "/known_servers"; }
  std::string notice(const std::string& address, const Cert& cert) const {
    return "* trusting new server " + address + " (fingerprint " + Fingerprint(cert.get()) +
           "), saved in ~/known_servers\n";
  }
  // A file line is the address as dialled, port included, then a space and the key's fingerprint.
  std::string line(const std::string& address, const Cert& cert) const {
    return address + " " + Fingerprint(cert.get()) + "\n";
  }

  // The order of these members matters: env_ reads the path of home_ and pool_ reads the root of
  // pki_, so each must be declared after what it uses.
  testsupport::TempDir home_;
  ScopedEnv env_;
  TestPki pki_;
  // Only the root is trusted, so a leaf verifies only if the chain also brings the intermediate.
  RootPool pool_ = MakeRootPool(std::vector<X509*>{pki_.root.get()});
  std::string notices_;
};

TEST_F(Hook, SettingsAreTls13WithoutResumption) {
  const common::TlsConfig config = ClientConfig("chat.test:7347", path(), notices_);
  // 0x0304 is the protocol number of TLS 1.3.
  EXPECT_EQ(config.min_version, 0x0304);
  EXPECT_TRUE(config.verify);
  EXPECT_EQ(config.server_name, "");
  // A resumed session carries no certificate, so it would leave the hook without a chain to judge.
  EXPECT_FALSE(config.session_cache);
}

// A certificate that verifies is accepted without touching the file, even a file that names
// another key for the address.
TEST_F(Hook, VerifiedChainNeverConsultsTheFile) {
  EXPECT_FALSE(dial("chat.test:7347", ders({&pki_.leaf, &pki_.mid})).has_value());
  EXPECT_EQ(notices_, "");
  struct stat st {};
  // stat must fail: accepting a verified chain does not even create the file.
  EXPECT_NE(::stat(path().c_str(), &st), 0);

  // Well formed, with 43 characters after the prefix like a real fingerprint, but of another key.
  // Had the file been consulted, the dial below would be refused.
  const std::string old_line = "chat.test:7347 SHA256:" + std::string(43, 'A') + "\n";
  testsupport::WriteFile(path(), old_line);
  EXPECT_FALSE(dial("chat.test:7347", ders({&pki_.leaf, &pki_.mid})).has_value());
  EXPECT_EQ(ReadFile(path()), old_line);
  EXPECT_EQ(notices_, "");
}

TEST_F(Hook, SelfSignedTrustedOnFirstUseThenByKey) {
  const Key key = Key::GenerateEc();
  const Cert first = IssueSelfSigned(key, {.common_name = "localhost"});
  // Same key under a new name and lifetime, as after a renewal; the next certificate is the
  // reverse, the same name with a new key.
  const Cert renewed = IssueSelfSigned(key, {.common_name = "renewed", .not_after_days = 700});
  const Cert other = IssueSelfSigned(Key::GenerateEc(), {.common_name = "localhost"});
  const std::string addr = "localhost:7347";

  EXPECT_FALSE(dial(addr, ders({&first})).has_value());
  EXPECT_EQ(notices_, notice(addr, first));  // self-signed: no warning
  EXPECT_EQ(ReadFile(path()), line(addr, first));

  // Both pass in silence, because the file records the key and not the certificate.
  for (const Cert* again : {&first, &renewed}) {
    EXPECT_FALSE(dial(addr, ders({again})).has_value());
    EXPECT_EQ(notices_, "");
  }

  const auto refused = dial(addr, ders({&other}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Message(), "the identity of server localhost:7347 has changed\n  expected " +
                                    Fingerprint(first.get()) + "\n  got      " +
                                    Fingerprint(other.get()) +
                                    "\nSomeone may be intercepting the connection, or the "
                                    "server's certificate was regenerated.\nIf you trust the "
                                    "change, delete the line for localhost:7347 in "
                                    "~/known_servers and connect again");
  EXPECT_EQ(notices_, "");
  // A refusal leaves the recorded line alone, so the new key stays refused until the user deletes
  // that line.
  EXPECT_EQ(ReadFile(path()), line(addr, first));
}

// Certificates that are not self-signed get the warning on first use, with the issuer, the host
// and the verifier's message; later the key decides alone.
TEST_F(Hook, WarningForCertificatesThatAreNotSelfSigned) {
  const Key key = Key::GenerateEc();
  const Key rsa = Key::GenerateRsa();
  const Key untrusted_key = Key::GenerateEc();
  const Cert untrusted_ca =
      IssueSelfSigned(untrusted_key, {.common_name = "Private CA", .is_ca = true});
  const Cert private_leaf =
      Issue(key, {.common_name = "p", .dns_names = {"chat.test"}}, untrusted_ca, untrusted_key);
  // Name and issuer are in order here, so the past end date is what stops it from verifying.
  const Cert expired =
      Issue(key, {.common_name = "e", .dns_names = {"chat.test"}, .not_after_days = -1}, pki_.mid,
            pki_.mid_key);
  const Cert md5 =
      IssueSelfSigned(rsa, {.common_name = "old \"md5\"\tbox", .digest = CertSpec::Digest::kMd5});
  // Subject and issuer are both "forged", but another key made the signature. Equal names are not
  // enough to count as self-signed, so this certificate gets the warning even though the
  // verifier's message calls it self-signed.
  const Cert wrong_sig = Issue(key, {.common_name = "forged"},
                               IssueSelfSigned(key, {.common_name = "forged"}), untrusted_key);

  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> chain;
    const Cert* leaf;
    std::string warning;
  };
  // The cases share one file, so each needs an address of its own. chat.test appears with three
  // ports and with none, and each form counts as a separate server. For [::1]:7347 the file keeps
  // the brackets while the warning shows ::1.
  const Case cases[] = {
      {"connecting by IP", "127.0.0.1:7347", ders({&pki_.leaf, &pki_.mid}), &pki_.leaf,
       warning("Test Issuing CA", "127.0.0.1", "IP address mismatch")},
      {"IPv6 by address", "[::1]:7347", ders({&pki_.leaf, &pki_.mid}), &pki_.leaf,
       warning("Test Issuing CA", "::1", "IP address mismatch")},
      {"cert.pem without the intermediate", "chat.test:7347", ders({&pki_.leaf}), &pki_.leaf,
       warning("Test Issuing CA", "chat.test", "unable to get local issuer certificate")},
      {"private authority", "chat.test:7348", ders({&private_leaf, &untrusted_ca}), &private_leaf,
       warning("Private CA", "chat.test", "self-signed certificate in certificate chain")},
      {"expired", "chat.test:7349", ders({&expired, &pki_.mid}), &expired,
       warning("Test Issuing CA", "chat.test", "certificate has expired")},
      {"MD5 signature", "md5.test:1", ders({&md5}), &md5,
       warning("old \"md5\"\tbox", "md5.test", "self-signed certificate")},
      {"own signature does not verify", "forged.test:1", ders({&wrong_sig}), &wrong_sig,
       warning("forged", "forged.test", "self-signed certificate")},
      {"address without port", "chat.test", ders({&pki_.leaf}), &pki_.leaf,
       warning("Test Issuing CA", "chat.test", "unable to get local issuer certificate")},
  };
  for (const Case& c : cases) {
    // The lines of earlier cases are kept to prove that a new server is appended and nothing is
    // rewritten.
    const auto before = ReadFile(path());
    EXPECT_FALSE(dial(c.address, c.chain).has_value()) << c.name;
    EXPECT_EQ(notices_, notice(c.address, *c.leaf) + c.warning) << c.name;
    EXPECT_EQ(ReadFile(path()), before + line(c.address, *c.leaf)) << c.name;
    // The second dial finds the recorded key, so neither the notice nor the warning comes again.
    EXPECT_FALSE(dial(c.address, c.chain).has_value()) << c.name;
    EXPECT_EQ(notices_, "") << c.name;
  }
  EXPECT_NE(warning("", "", "").size(), 0u);
  // An empty issuer still shows as a pair of quotes: 41 characters before it, the pair and one
  // space make 44.
  EXPECT_EQ(std::string_view(warning("", "x", "y")).substr(0, 44),
            "* warning: this certificate is issued by \"\" ");
}

// Scenario of a key that verified before and no longer does: a first contact.
TEST_F(Hook, RecordedServerThatNowVerifiesKeepsItsLine) {
  const std::string addr = "chat.test:7347";
  EXPECT_FALSE(dial(addr, ders({&pki_.leaf})).has_value());  // no intermediate: recorded
  const std::string recorded = ReadFile(path());
  const Cert fresh = Issue(Key::GenerateEc(), {.common_name = "n", .dns_names = {"chat.test"}},
                           pki_.mid, pki_.mid_key);
  EXPECT_FALSE(dial(addr, ders({&fresh, &pki_.mid})).has_value());  // verifies: other key is fine
  EXPECT_EQ(ReadFile(path()), recorded);
  EXPECT_EQ(notices_, "");
  // The same certificate passed a moment ago with its intermediate. Without it the file decides,
  // and that still holds the first leaf's key: a past success is not remembered.
  EXPECT_TRUE(dial(addr, ders({&fresh})).has_value());  // unverified and not the recorded key
}

TEST_F(Hook, NoOrMalformedCertificates) {
  const auto none = dial("a:1", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Message(), "the server sent no certificate");

  // The leaf alone would be trusted on first use, but one certificate that does not parse refuses
  // the whole chain.
  const auto garbage = dial("a:1", {pki_.leaf.Der(), "garbage"});
  ASSERT_TRUE(garbage.has_value());
  EXPECT_TRUE(garbage->Message().starts_with("x509: ")) << garbage->Message();
  EXPECT_EQ(ReadFile(path()), "");
  EXPECT_EQ(notices_, "");
}

TEST_F(Hook, FileErrorsRefuse) {
  // A directory in place of the file makes reading fail. The leaf comes without its intermediate,
  // so the file is needed, and a read error must refuse rather than pass for an empty file.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  const auto err = dial("localhost:7347", ders({&pki_.leaf}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "read " + path() + ": Is a directory");
  EXPECT_EQ(notices_, "");
}

TEST(Client, MakesTheDirectoryOrFails) {
  testsupport::TempDir tmp;
  std::string notices;
  {
    // A relative XDG_CONFIG_HOME is an error even though HOME is usable; there is no fallback.
    ScopedEnv env{{"XDG_CONFIG_HOME", "rel"}, {"HOME", tmp.Path()}};
    const auto config = Client("localhost:7347", notices);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message(), "path in $XDG_CONFIG_HOME is relative");
  }
  {
    ScopedEnv env{{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", tmp.Path()}};
    const auto config = Client("localhost:7347", notices);
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    struct stat st {};
    EXPECT_EQ(::stat((tmp.Path() + "/.config/murmurino").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const Cert self = IssueSelfSigned(Key::GenerateEc(), {.common_name = "x"});
    EXPECT_FALSE(config->verify({self.Der()}).has_value());
    // The notice appears in the caller's string only once verify runs. The path starts with ~
    // because HOME is the temporary directory within this block.
    EXPECT_EQ(notices, "* trusting new server localhost:7347 (fingerprint " +
                           Fingerprint(self.get()) +
                           "), saved in ~/.config/murmurino/known_servers\n");
  }
}

}  // namespace
}  // namespace tlstrust
