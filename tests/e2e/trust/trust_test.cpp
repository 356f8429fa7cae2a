// Server trust end to end: the built client against a TLS server on 127.0.0.1 that presents
// certificates made here, with the configuration directory in a temporary home and the system's
// trusted roots replaced by the test authority (SSL_CERT_FILE, SSL_CERT_DIR).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "tlstrust/fingerprint.hpp"
#include "trust_server.hpp"

namespace tlstrust_e2e {
namespace {

using testsupport::Cert;
using testsupport::CertSpec;
using testsupport::Issue;
using testsupport::IssueSelfSigned;
using testsupport::Key;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr auto kRunTimeout = std::chrono::seconds(30);
constexpr int kBadCertificate = 42;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string fingerprint(const Cert& cert) {
  return tlstrust::Fingerprint(cert.get());
}

// The message of a fatal exit: standard error minus the date and time and the final line feed;
// "<no fatal line>" when standard error does not have that shape.
std::string fatalMessage(const std::string& err) {
  // "YYYY/MM/DD HH:MM:SS " (std::regex trips g++ 12's warnings under the sanitizers)
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  const bool shaped =
      err.size() > kShape.size() && err.back() == '\n' &&
      std::equal(kShape.begin(), kShape.end(), err.begin(), [](char want, char c) {
        return want == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : want == c;
      });
  if (!shaped) return "<no fatal line>";
  return err.substr(kShape.size(), err.size() - kShape.size() - 1);
}

std::string warning(std::string_view issuer, std::string_view host, std::string_view why) {
  return "* warning: this certificate is issued by \"" + std::string(issuer) +
         "\" but didn't verify for " + std::string(host) + " (" + std::string(why) +
         "). Connecting by IP instead of the domain name? Or the server uses cert.pem instead of "
         "fullchain.pem? It's trusted on first use for now, and will be refused after the server "
         "renews it\n";
}

class Trust : public ::testing::Test {
 protected:
  Trust() {
    ::mkdir(cert_dir_.c_str(), 0700);
    testsupport::WriteFile(roots_, root_.Pem());
  }

  std::string configDir() const { return home_.Path() + "/.config/murmurino"; }
  std::string knownServers() const { return configDir() + "/known_servers"; }
  std::string notice(const std::string& address, const Cert& cert) const {
    return "* trusting new server " + address + " (fingerprint " + fingerprint(cert) +
           "), saved in ~/.config/murmurino/known_servers\n";
  }
  std::string line(const std::string& address, const Cert& cert) const {
    return address + " " + fingerprint(cert) + "\n";
  }
  std::string changed(const std::string& address, const Cert& stored, const Cert& got) const {
    return "the identity of server " + address + " has changed\n  expected " + fingerprint(stored) +
           "\n  got      " + fingerprint(got) +
           "\nSomeone may be intercepting the connection, or the server's certificate was "
           "regenerated.\nIf you trust the change, delete the line for " +
           address + " in ~/.config/murmurino/known_servers and connect again";
  }

  // Pipe mode with no input: dial, close with 1000, end.
  testsupport::Outcome run(const std::string& address, const Env& extra = {},
                           std::vector<std::string> flags = {}) const {
    testsupport::Spawn spawn{.program = testsupport::MurmurinoPath()};
    spawn.args = {"--server", address, "--room", "trust", "--alias", "tester"};
    spawn.args.insert(spawn.args.end(), flags.begin(), flags.end());
    spawn.env = {{"HOME", home_.Path()},        {"XDG_CONFIG_HOME", std::nullopt},
                 {"SSL_CERT_FILE", roots_},     {"SSL_CERT_DIR", cert_dir_},
                 {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                 {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
    for (const auto& [k, v] : extra) spawn.env[k] = v;
    return testsupport::RunToEnd(spawn, "", kRunTimeout);
  }

  testsupport::TempDir home_;
  std::string roots_ = home_.Path() + "/roots.pem";
  std::string cert_dir_ = home_.Path() + "/certs";
  Key root_key_ = Key::GenerateEc();
  Cert root_ = IssueSelfSigned(root_key_, {.common_name = "Test Root CA", .is_ca = true});
  Key mid_key_ = Key::GenerateEc();
  Cert mid_ = Issue(mid_key_, {.common_name = "Test Issuing CA", .is_ca = true}, root_, root_key_);
  Key key_ = Key::GenerateEc();
  Cert ip_leaf_ =
      Issue(key_, {.common_name = "chat", .ip_addresses = {"127.0.0.1"}}, mid_, mid_key_);
};

// A chain that verifies is accepted as usual: nothing shown, the file neither read nor written,
// also when it holds another key for the address from an earlier first use.
TEST_F(Trust, VerifiedChainIsAcceptedSilently) {
  TrustServer server({.chain = {ip_leaf_, mid_}, .key = key_});
  auto out = run(server.Address());
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(modeOf(configDir()), 0700u);
  EXPECT_FALSE(exists(knownServers()));

  const std::string old = server.Address() + " SHA256:" + std::string(43, 'A') + "\n";
  testsupport::WriteFile(knownServers(), old);
  out = run(server.Address());
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(readFile(knownServers()), old);
  ASSERT_TRUE(server.WaitFinished(2, kRunTimeout));
  for (const auto& seen : server.Finished()) EXPECT_TRUE(seen.upgraded);
}

// First use records and announces; the same key later is silent, even in a new certificate; a
// new key is refused with the bad_certificate alert and the file stays as it was.
TEST_F(Trust, SelfSignedFirstUseThenByKey) {
  const Key key = Key::GenerateEc();
  const Cert first = IssueSelfSigned(key, {.common_name = "chat"});
  int port = 0;
  std::string address;
  {
    TrustServer server({.chain = {first}, .key = key});
    address = server.Address();
    port = server.Port();
    const auto out = run(address);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, notice(address, first));
    EXPECT_EQ(readFile(knownServers()), line(address, first));
    EXPECT_EQ(modeOf(knownServers()), 0600u);
    EXPECT_EQ(modeOf(configDir()), 0700u);

    const auto again = run(address);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
  }
  {
    const Cert renewed = IssueSelfSigned(key, {.common_name = "chat", .not_after_days = 800});
    TrustServer server({.chain = {renewed}, .key = key, .port = port});
    const auto out = run(address);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
  }
  {
    const Key other_key = Key::GenerateEc();
    const Cert other = IssueSelfSigned(other_key, {.common_name = "chat"});
    TrustServer server({.chain = {other}, .key = other_key, .port = port});
    const auto out = run(address);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(fatalMessage(out.err), changed(address, first, other));
    ASSERT_TRUE(server.WaitFinished(1, kRunTimeout));
    EXPECT_FALSE(server.Finished()[0].handshake_done);
    EXPECT_EQ(server.Finished()[0].alert_from_client, kBadCertificate);
  }
  EXPECT_EQ(readFile(knownServers()), line(address, first));
}

// The Fingerprint the client records is the public-key pin that the openssl tool computes.
TEST_F(Trust, FingerprintMatchesTheOpensslPipeline) {
  // All kept open: a server on a port freed by an earlier one would meet that one's record.
  std::deque<TrustServer> servers;
  for (const Key& key : {Key::GenerateEc(), Key::GenerateRsa()}) {
    const Cert cert = IssueSelfSigned(key, {.common_name = "pin"});
    TrustServer& server = servers.emplace_back(TrustServer::Options{.chain = {cert}, .key = key});
    const auto out = run(server.Address());
    ASSERT_EQ(out.status, 0) << out.err;
    const std::string recorded = readFile(knownServers());
    const std::string prefix = server.Address() + " ";
    const std::size_t at = recorded.find(prefix);
    ASSERT_NE(at, std::string::npos) << recorded;
    const std::string written = recorded.substr(at + prefix.size(), 50);

    const std::string pem = home_.Path() + "/pin.pem";
    testsupport::WriteFile(pem, cert.Pem());
    const auto pin = testsupport::RunToEnd(
        {.program = "/bin/sh",
         .args = {"-c", "openssl x509 -pubkey -noout -in '" + pem +
                            "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                            "| base64"}});
    ASSERT_EQ(pin.status, 0) << pin.err;
    std::string expected = pin.out;
    std::erase(expected, '=');
    std::erase(expected, '\n');
    EXPECT_EQ(written, "SHA256:" + expected);
  }
}

// Certificates that are not self-signed: the notice is followed by the warning, which names the
// issuer, the host and the verifier's message.
TEST_F(Trust, FirstUseWarnings) {
  const Key key = Key::GenerateEc();
  const Key rsa = Key::GenerateRsa();
  const Key private_key = Key::GenerateEc();
  const Cert private_ca =
      IssueSelfSigned(private_key, {.common_name = "Private CA", .is_ca = true});
  const Cert named =
      Issue(key, {.common_name = "chat", .dns_names = {"localhost"}}, mid_, mid_key_);
  const Cert expired =
      Issue(key, {.common_name = "chat", .ip_addresses = {"127.0.0.1"}, .not_after_days = -1}, mid_,
            mid_key_);
  const Cert by_private =
      Issue(key, {.common_name = "chat", .ip_addresses = {"127.0.0.1"}}, private_ca, private_key);
  const Cert forged = Issue(key, {.common_name = "forged"},
                            IssueSelfSigned(key, {.common_name = "forged"}), private_key);
  const Cert md5 = IssueSelfSigned(rsa, {.common_name = "md5", .digest = CertSpec::Digest::kMd5});
  const std::string empty_roots = home_.Path() + "/no-roots.pem";
  testsupport::WriteFile(empty_roots, "");

  struct Case {
    const char* name;
    std::vector<Cert> chain;
    const Key* key;
    Env env;
    std::string issuer, why;
  };
  const Case cases[] = {
      {"issued for a name, connected by IP",
       {named, mid_},
       &key,
       {},
       "Test Issuing CA",
       "IP address mismatch"},
      {"only the server's own certificate",
       {ip_leaf_},
       &key_,
       {},
       "Test Issuing CA",
       "unable to get local issuer certificate"},
      {"private authority",
       {by_private, private_ca},
       &key,
       {},
       "Private CA",
       "self-signed certificate in certificate chain"},
      {"expired", {expired, mid_}, &key, {}, "Test Issuing CA", "certificate has expired"},
      {"no trusted roots",
       {ip_leaf_, mid_},
       &key_,
       {{"SSL_CERT_FILE", empty_roots}},
       "Test Issuing CA",
       "unable to get local issuer certificate"},
      {"own signature does not verify", {forged}, &key, {}, "forged", "self-signed certificate"},
      {"MD5 self-signature", {md5}, &rsa, {}, "md5", "self-signed certificate"},
  };
  // All kept open: a server on a port freed by an earlier one would meet that one's record.
  std::deque<TrustServer> servers;
  for (const Case& c : cases) {
    TrustServer& server =
        servers.emplace_back(TrustServer::Options{.chain = c.chain, .key = *c.key});
    const std::string before = readFile(knownServers());
    const auto out = run(server.Address(), c.env);
    EXPECT_EQ(out.status, 0) << c.name << ": " << out.err;
    EXPECT_EQ(out.err, notice(server.Address(), c.chain[0]) + warning(c.issuer, "127.0.0.1", c.why))
        << c.name;
    EXPECT_EQ(readFile(knownServers()), before + line(server.Address(), c.chain[0])) << c.name;
  }
}

// Self-signed in the sense of the test, whatever else is wrong: no warning.
TEST_F(Trust, SelfSignedNeedNoWarning) {
  const Key ec = Key::GenerateEc();
  const Key rsa = Key::GenerateRsa();
  struct Case {
    const char* name;
    const Key& key;
    Cert cert;
  };
  const Case cases[] = {
      {"expired", ec, IssueSelfSigned(ec, {.common_name = "old", .not_after_days = -1})},
      {"SHA-1", rsa,
       IssueSelfSigned(rsa, {.common_name = "sha1", .digest = CertSpec::Digest::kSha1})},
  };
  // All kept open: a server on a port freed by an earlier one would meet that one's record.
  std::deque<TrustServer> servers;
  for (const auto& [name, key, cert] : cases) {
    TrustServer& server = servers.emplace_back(TrustServer::Options{.chain = {cert}, .key = key});
    const auto out = run(server.Address());
    EXPECT_EQ(out.status, 0) << name << ": " << out.err;
    EXPECT_EQ(out.err, notice(server.Address(), cert)) << name;
  }
}

// A key recorded for an address that was issued for a name: renewals keep it or change it.
TEST_F(Trust, RenewalAfterFirstUseByIp) {
  const Key key = Key::GenerateEc();
  const Cert first =
      Issue(key, {.common_name = "chat", .dns_names = {"localhost"}}, mid_, mid_key_);
  int port = 0;
  std::string address;
  {
    TrustServer server({.chain = {first, mid_}, .key = key});
    address = server.Address();
    port = server.Port();
    ASSERT_EQ(run(address).status, 0);
  }
  {
    const Cert same_key =
        Issue(key, {.common_name = "chat2", .dns_names = {"localhost"}}, mid_, mid_key_);
    TrustServer server({.chain = {same_key, mid_}, .key = key, .port = port});
    const auto out = run(address);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
  }
  {
    const Key new_key = Key::GenerateEc();
    const Cert renewed =
        Issue(new_key, {.common_name = "chat", .dns_names = {"localhost"}}, mid_, mid_key_);
    TrustServer server({.chain = {renewed, mid_}, .key = new_key, .port = port});
    const auto out = run(address);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(fatalMessage(out.err), changed(address, first, renewed));
  }
  EXPECT_EQ(readFile(knownServers()), line(address, first));
}

// A server that verified before and no longer does is a first contact.
TEST_F(Trust, VerifiedBeforeUnverifiedNow) {
  int port = 0;
  std::string address;
  {
    TrustServer server({.chain = {ip_leaf_, mid_}, .key = key_});
    address = server.Address();
    port = server.Port();
    ASSERT_EQ(run(address).status, 0);
  }
  TrustServer server({.chain = {ip_leaf_}, .key = key_, .port = port});
  const auto out = run(address);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, notice(address, ip_leaf_) + warning("Test Issuing CA", "127.0.0.1",
                                                         "unable to get local issuer certificate"));
}

TEST_F(Trust, ServerWithoutTls13FailsBeforeTheHook) {
  const Key key = Key::GenerateEc();
  TrustServer server({.chain = {IssueSelfSigned(key, {.common_name = "old"})},
                      .key = key,
                      .max_version = TLS1_2_VERSION});
  const auto out = run(server.Address());
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(fatalMessage(out.err), "<no fatal line>") << out.err;
  EXPECT_EQ(out.err.find("trusting"), std::string::npos) << out.err;
  EXPECT_FALSE(exists(knownServers()));
  ASSERT_TRUE(server.WaitFinished(1, kRunTimeout));
  EXPECT_FALSE(server.Finished()[0].handshake_done);
}

// The line is made during the handshake, so it stays when the upgrade is refused; the notice of
// that run is never shown, and the next connection with the key is silent.
TEST_F(Trust, RefusedUpgradeKeepsTheRecord) {
  const Key key = Key::GenerateEc();
  const Cert cert = IssueSelfSigned(key, {.common_name = "busy"});
  TrustServer server({.chain = {cert}, .key = key, .refuse = true});
  auto out = run(server.Address());
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(fatalMessage(out.err), "the server refused the connection: room is full");
  EXPECT_EQ(readFile(knownServers()), line(server.Address(), cert));
  out = run(server.Address());
  EXPECT_EQ(fatalMessage(out.err), "the server refused the connection: room is full");
  EXPECT_EQ(readFile(knownServers()), line(server.Address(), cert));
}

TEST_F(Trust, NoTlsLeavesTheConfigurationAlone) {
  TrustServer server({.tls = false});
  for (const Env& env : {Env{}, Env{{"HOME", std::nullopt}}}) {
    const auto out = run(server.Address(), env, {"--no-tls"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
  }
  EXPECT_FALSE(exists(home_.Path() + "/.config"));
}

// Without a usable configuration directory nothing is dialed.
TEST_F(Trust, ConfigurationDirectoryErrorsComeFirst) {
  const Key key = Key::GenerateEc();
  TrustServer server({.chain = {IssueSelfSigned(key, {.common_name = "x"})}, .key = key});
  testsupport::WriteFile(home_.Path() + "/file", "");
  struct Case {
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "relative"}}, "path in $XDG_CONFIG_HOME is relative"},
      {{{"HOME", std::nullopt}}, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", ""}}, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {{{"XDG_CONFIG_HOME", home_.Path() + "/file"}},
       "mkdir " + home_.Path() + "/file: Not a directory"},
  };
  for (const Case& c : cases) {
    const auto out = run(server.Address(), c.env);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(fatalMessage(out.err), c.message);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Accepted(), 0u);
}

// The file is the user's: existing modes stay, hand edits are read tolerantly, a last line
// without its line feed is not joined, and file errors refuse the connection.
TEST_F(Trust, HandEditedFile) {
  const Key key = Key::GenerateEc();
  const Cert cert = IssueSelfSigned(key, {.common_name = "x"});
  TrustServer server({.chain = {cert}, .key = key});
  const std::string address = server.Address();
  ASSERT_EQ(::mkdir((home_.Path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(configDir().c_str(), 0750), 0);
  ASSERT_EQ(::chmod(configDir().c_str(), 0750), 0);

  testsupport::WriteFile(knownServers(), "# mine\nother:1 SHA256:x", 0644);
  auto out = run(address);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, notice(address, cert));
  EXPECT_EQ(readFile(knownServers()), "# mine\nother:1 SHA256:x\n" + line(address, cert));
  EXPECT_EQ(modeOf(knownServers()), 0644u);
  EXPECT_EQ(modeOf(configDir()), 0750u);

  testsupport::WriteFile(knownServers(), "  " + address + " " + fingerprint(cert) + " \r\n");
  out = run(address);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");

  ::unlink(knownServers().c_str());
  ASSERT_EQ(::mkdir(knownServers().c_str(), 0700), 0);
  out = run(address);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(fatalMessage(out.err), "read " + knownServers() + ": Is a directory");
}

// Twenty first contacts at once: every line in the file is whole and names the same key.
TEST_F(Trust, ConcurrentFirstContacts) {
  const Key key = Key::GenerateEc();
  const Cert cert = IssueSelfSigned(key, {.common_name = "crowd"});
  TrustServer server({.chain = {cert}, .key = key, .gather = 20});
  ASSERT_EQ(::mkdir((home_.Path() + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(configDir().c_str(), 0700), 0);

  std::vector<std::unique_ptr<testsupport::Process>> clients;
  for (int i = 0; i < 20; ++i) {
    testsupport::Spawn spawn{.program = testsupport::MurmurinoPath(),
                             .args = {"--server", server.Address()},
                             .env = {{"HOME", home_.Path()},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"SSL_CERT_FILE", roots_},
                                     {"SSL_CERT_DIR", cert_dir_}}};
    clients.push_back(std::make_unique<testsupport::Process>(spawn));
  }
  for (auto& c : clients) c->CloseStdin();
  int announced = 0;
  for (auto& c : clients) {
    EXPECT_EQ(c->Wait(kRunTimeout), 0) << c->Err();
    if (c->Err() == notice(server.Address(), cert)) {
      ++announced;
    } else {
      EXPECT_EQ(c->Err(), "");
    }
  }
  const std::string content = readFile(knownServers());
  std::istringstream lines(content);
  int count = 0;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l + "\n", line(server.Address(), cert));
    ++count;
  }
  RecordProperty("lines_written", count);
  EXPECT_EQ(count, announced);
  EXPECT_GE(count, 1);
  EXPECT_TRUE(content.ends_with("\n"));
}

}  // namespace
}  // namespace tlstrust_e2e
