// SIGHUP: the built server reads its certificate and key again; newcomers see the new key while
// connections made before keep talking, and a pair that cannot be used changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/key_fingerprint.hpp"
#include "server_process.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

// Only errors on standard error, so that each failed reload is the one line there.
std::vector<std::string> quiet(std::vector<std::string> args) {
  args.insert(args.end(), {"--log-level", "error"});
  return args;
}

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr int kText = 0x1;

struct Pair {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

Pair makePair() {
  const auto key = testsupport::Key::GenerateEc();
  const auto cert = testsupport::IssueSelfSigned(
      key, {.common_name = "chat.test", .ip_addresses = {"127.0.0.1"}});
  return {cert.Pem(), key.Pem(), common::KeyFingerprint(cert.get()).value_or("")};
}

// As an operator's renewal does: each file replaced whole.
void install(const std::string& path, const std::string& content) {
  testsupport::WriteFile(path + ".new", content);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::unique_ptr<WsClient> join(const RunningServer& s, std::string_view alias) {
  auto c = WsClient::Connect(s.port, true);
  EXPECT_TRUE(c);
  if (!c) return c;
  const auto a = c->Upgrade(Target(alias, "r", true));
  EXPECT_EQ(a.status, 101) << alias << ": " << a.head << a.body;
  return c;
}

std::string next(WsClient& c) {
  const auto f = c.Next(10s);
  if (!f || f->opcode != kText) return "<no message>";
  return f->payload;
}

// Both ways between a connection from before and one from after.
void talk(WsClient& old_one, WsClient& new_one, const std::string& tag) {
  ASSERT_TRUE(old_one.SendText(tag));
  EXPECT_EQ(next(new_one), "old: " + tag);
  ASSERT_TRUE(new_one.SendText(tag));
  EXPECT_EQ(next(old_one), "new: " + tag);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ServerReload, NewcomersGetTheRenewedPairWhileOpenConnectionsKeepTalking) {
  TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  const Pair first = makePair();
  install(cert, first.cert_pem);
  install(key, first.key_pem);
  auto s = StartServer(quiet({"--cert", cert, "--key", key}), dir.Path());
  ASSERT_EQ(s.fingerprint, first.fingerprint);
  auto old_one = join(s, "old");
  ASSERT_TRUE(old_one);

  const Pair second = makePair();
  install(cert, second.cert_pem);
  install(key, second.key_pem);
  s.process->Signal(SIGHUP);
  const std::string line = "key fingerprint " + second.fingerprint + " (key in " + key + ")\n";
  ASSERT_TRUE(s.process->WaitForOut(line, 10s)) << s.process->Out() << s.process->Err();
  auto new_one = join(s, "new");
  ASSERT_TRUE(new_one);
  EXPECT_EQ(new_one->PeerFingerprint(), second.fingerprint);
  EXPECT_EQ(old_one->PeerFingerprint(), first.fingerprint);
  talk(*old_one, *new_one, "after the renewal");

  // Each broken renewal: one line naming the file, and newcomers still get the second pair.
  const Pair third = makePair();
  struct Case {
    const char* name;
    std::string cert_pem, key_pem;
    bool remove_cert;
    std::string named;  // the file the error line names
  };
  const Case cases[] = {
      {"not PEM", "this is no certificate\n", third.key_pem, false, cert},
      {"key of another pair", third.cert_pem, first.key_pem, false, key},
      {"key not PEM", third.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n", false, key},
      {"certificate gone", "", third.key_pem, true, cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_cert)
      ASSERT_EQ(::unlink(cert.c_str()), 0);
    else
      install(cert, c.cert_pem);
    install(key, c.key_pem);
    const std::size_t errors = count(s.process->Err(), "reload failed");
    s.process->Signal(SIGHUP);
    ASSERT_TRUE(s.process->WaitForErr(c.named, 10s)) << s.process->Err();
    std::this_thread::sleep_for(200ms);  // a second line would have come by now
    const std::string err = s.process->Err();
    EXPECT_EQ(count(err, "reload failed"), errors + 1) << err;
    EXPECT_EQ(count(err, "\n"), errors + 1) << "one line per failed reload: " << err;
    EXPECT_EQ(count(s.process->Out(), "key fingerprint " + third.fingerprint), 0u);
    auto newcomer = WsClient::Connect(s.port, true);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->PeerFingerprint(), second.fingerprint);
    talk(*old_one, *new_one, c.name);
  }

  // Mended, the third pair is taken.
  install(cert, third.cert_pem);
  install(key, third.key_pem);
  s.process->Signal(SIGHUP);
  ASSERT_TRUE(s.process->WaitForOut("key fingerprint " + third.fingerprint, 10s));
  auto last = WsClient::Connect(s.port, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->PeerFingerprint(), third.fingerprint);
  talk(*old_one, *new_one, "at the end");
}

TEST(ServerReload, AGeneratedKeyIsReadAgainButNeverMadeAnew) {
  TempDir dir;
  auto s = StartServer(quiet({}), dir.Path());
  const std::string key = dir.Path() + "/murmurino-server/key.pem";
  auto old_one = join(s, "old");
  ASSERT_TRUE(old_one);

  // The same key: the same fingerprint, printed again.
  s.process->Signal(SIGHUP);
  ASSERT_TRUE(s.process->WaitForOut("\nkey fingerprint " + s.fingerprint, 10s))
      << s.process->Out() << s.process->Err();

  // A key gone is an error; the server does not make itself a new identity.
  const std::string kept = dir.Path() + "/kept.pem";
  ASSERT_EQ(std::rename(key.c_str(), kept.c_str()), 0);
  s.process->Signal(SIGHUP);
  ASSERT_TRUE(s.process->WaitForErr(key, 10s)) << s.process->Err();
  EXPECT_EQ(::access(key.c_str(), F_OK), -1) << "no key made by a reload";
  auto c = WsClient::Connect(s.port, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PeerFingerprint(), s.fingerprint);

  // Another key put in its place is served.
  const Pair other = makePair();
  install(key, other.key_pem);
  s.process->Signal(SIGHUP);
  ASSERT_TRUE(s.process->WaitForOut("key fingerprint " + other.fingerprint, 10s))
      << s.process->Out();
  auto new_one = join(s, "new");
  ASSERT_TRUE(new_one);
  EXPECT_EQ(new_one->PeerFingerprint(), other.fingerprint);
  talk(*old_one, *new_one, "generated");
}

TEST(ServerReload, APlainServerIgnoresTheSignal) {
  TempDir dir;
  auto s = StartServer(quiet({"--no-tls"}), dir.Path());
  s.process->Signal(SIGHUP);
  auto c = WsClient::Connect(s.port, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Upgrade(Target("a", "r", true)).status, 101);
  EXPECT_FALSE(s.process->Wait(200ms)) << "the server ended";
  EXPECT_EQ(s.process->Err(), "");
}

}  // namespace
}  // namespace servertest
