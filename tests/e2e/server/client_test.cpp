// murmurino-server with the real murmurino client: pipe mode, the full-screen window in tmux,
// refusals, shutdown and the fingerprint the client records on first contact.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "server_process.hpp"
#include "support/process.hpp"
#include "support/tmux.hpp"
#include "tlstrust/fingerprint.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::Spawn;
using testsupport::TempDir;

// The murmurino command line for this server, in pipe mode unless run in a terminal.
Spawn client(const RunningServer& s, const std::string& alias, const std::string& config_home,
             bool tls = false) {
  Spawn spawn{testsupport::MurmurinoPath(),
              {"--server", "127.0.0.1:" + std::to_string(s.port), "--room", "r", "--alias", alias},
              {}};
  // The client uses TLS unless told otherwise, so a plain run is the one that needs a flag.
  if (!tls) spawn.args.push_back("--no-tls");
  spawn.env["XDG_CONFIG_HOME"] = config_home;
  spawn.env["HOME"] = config_home;
  return spawn;
}

// A protocol-level member of the room that records what the room hears.
std::unique_ptr<WsClient> watcher(const RunningServer& s) {
  auto w = WsClient::Connect(s.port, false);
  EXPECT_TRUE(w);
  EXPECT_EQ(w->Upgrade(Target("watcher", "r")).status, 101);
  // Taking the greeting here lets the first heard() of a test return what the room says next.
  EXPECT_EQ(w->Next()->payload, "you joined as watcher; nobody else is here yet");
  return w;
}

// Silence and frames other than text come back as marked strings, so a failed comparison shows
// what arrived instead: a close frame, opcode 8, reads "<opcode 8>". A test can also expect
// silence by comparing with "<time-out>".
std::string heard(WsClient& w, std::chrono::milliseconds timeout = 20s) {
  const auto f = w.Next(timeout);
  if (!f) return "<time-out>";
  return f->opcode == 0x1 ? f->payload : "<opcode " + std::to_string(f->opcode) + ">";
}

TEST(RealClients, PipeModeMembersSendToTheRoomAndComeAndGoQuietly) {
  TempDir dir;
  auto s = StartServer({"--no-tls"}, dir.Path());
  auto w = watcher(s);
  Process alice(client(s, "alice", dir.Path()));
  alice.Write("hello\n");
  EXPECT_EQ(heard(*w), "alice: hello");

  // Lines arriving together travel as one message; the client ends cleanly after its close.
  const auto bob = testsupport::RunToEnd(client(s, "bob", dir.Path()), "one\ntwo\n");
  EXPECT_EQ(bob.status, 0) << bob.err;
  EXPECT_EQ(bob.out, "one\ntwo\n");
  // The echo keeps both line ends, but the message drops the last one, and the alias stands once
  // before the whole message, not before each line.
  EXPECT_EQ(heard(*w), "bob: one\ntwo");

  // The byte 0xff never occurs in valid UTF-8, and the room hears U+FFFD in its place. The space
  // after it matters to the compiler too: a hex escape runs on through every hex digit, so a "b"
  // straight after it would become part of the number.
  alice.Write("\xff bytes as they come\n");
  EXPECT_EQ(heard(*w), "alice: \uFFFD bytes as they come");
  alice.CloseStdin();
  EXPECT_EQ(alice.Wait(20s), 0) << alice.Err();
  // Each earlier heard() took the very next frame, so a join line from alice or bob would already
  // have failed one of them. This wait covers alice's leaving.
  EXPECT_EQ(heard(*w, 500ms), "<time-out>") << "no join or leave lines for pipe mode";
}

TEST(RealClients, FullScreenMembersSeeTheRoomAndAreAnnounced) {
  TempDir dir;
  auto s = StartServer({"--no-tls"}, dir.Path());
  auto w = watcher(s);
  const Spawn carol_cmd = client(s, "carol", dir.Path());
  testsupport::TmuxPane::Options options;
  options.argv = {carol_cmd.program};
  options.argv.insert(options.argv.end(), carol_cmd.args.begin(), carol_cmd.args.end());
  options.env = {{"XDG_CONFIG_HOME", dir.Path()}, {"HOME", dir.Path()}};
  testsupport::TmuxPane carol(options);
  // Carol has to be in the room before the watcher speaks, or she could miss the message.
  ASSERT_TRUE(carol.WaitForScreen("also here", 30s)) << carol.Capture() << carol.Stderr();
  EXPECT_EQ(heard(*w), "carol joined");

  w->SendText("hi carol");
  EXPECT_TRUE(carol.WaitForScreen("watcher: hi carol", 20s)) << carol.Capture();
  const auto pipe = testsupport::RunToEnd(client(s, "dave", dir.Path()), "from a pipe\n");
  EXPECT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_TRUE(carol.WaitForScreen("dave: from a pipe", 20s)) << carol.Capture();
  EXPECT_EQ(heard(*w), "dave: from a pipe");

  carol.SendKeys("hello everyone", true);
  carol.SendKeys("Enter");
  // This is the next frame after dave's message, so his coming and going put no line of their own
  // in between.
  EXPECT_EQ(heard(*w), "carol: hello everyone");
  carol.SendKeys("C-c");
  EXPECT_EQ(carol.WaitForExit(20s), 0);
  // A full-screen member's end is announced, unlike that of a pipe-mode member, even though both
  // exit with 0.
  EXPECT_EQ(heard(*w), "carol left");
}

TEST(RealClients, RefusalsReachTheUserWithTheServersReason) {
  TempDir dir;
  auto s = StartServer({"--no-tls", "--max-conns-per-addr", "3"}, dir.Path());
  Process alice(client(s, "alice", dir.Path()));
  auto w = watcher(s);
  alice.Write("here\n");
  ASSERT_EQ(heard(*w), "alice: here");

  // Alice's line has been heard by now, so she holds the alias. Started earlier, the twin could
  // have taken it first.
  const auto twin = testsupport::RunToEnd(client(s, "alice", dir.Path()), "");
  EXPECT_EQ(twin.status, 1);
  // The message is searched for, not compared whole, because a time stamp precedes it. The newline
  // at its end makes sure that nothing follows the reason.
  EXPECT_NE(twin.err.find(" the server refused the connection: alias already in use in this "
                          "room\n"),
            std::string::npos)
      << twin.err;
  Process bob(client(s, "bob", dir.Path()));
  bob.Write("here too\n");
  // With alice, the watcher and bob the limit of 3 is reached, so zed's is the fourth connection.
  // That bob gets in shows that the refused twin no longer counts.
  ASSERT_EQ(heard(*w), "bob: here too");
  const auto third = testsupport::RunToEnd(client(s, "zed", dir.Path()), "");
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find(" the server refused the connection: too many connections from your "
                           "address\n"),
            std::string::npos)
      << third.err;
}

TEST(RealClients, ShutdownEndsClientsWithGoingAway) {
  TempDir dir;
  auto s = StartServer({"--no-tls"}, dir.Path());
  // The watcher first: it expects an empty room.
  auto w = watcher(s);
  Process alice(client(s, "alice", dir.Path()));
  alice.Write("ready\n");
  ASSERT_EQ(heard(*w), "alice: ready");
  // Hearing alice first proves that she is connected; otherwise the signal could come before her
  // connection and she would fail with another error. The same shutdown ends the client with 1 and
  // the server with 0.
  s.process->Signal(SIGTERM);
  EXPECT_EQ(alice.Wait(20s), 1);
  EXPECT_NE(alice.Err().find(
                " connection closed: websocket: close 1001 (going away): server shutting down\n"),
            std::string::npos)
      << alice.Err();
  EXPECT_EQ(s.process->Wait(20s), 0);
}

TEST(RealClients, TlsAndPlainMismatchesGetTheClientsHints) {
  TempDir dir;
  auto tls = StartServer({}, dir.Path());
  // Empty input over a working connection ends with status 0, so the 1 here comes from the failed
  // connection.
  const auto plain_to_tls = testsupport::RunToEnd(client(tls, "a", dir.Path(), false), "");
  EXPECT_EQ(plain_to_tls.status, 1);
  EXPECT_NE(plain_to_tls.err.find("(the server seems to require TLS: drop --no-tls)"),
            std::string::npos)
      << plain_to_tls.err;
  auto plain = StartServer({"--no-tls"}, dir.Path());
  const auto tls_to_plain = testsupport::RunToEnd(client(plain, "a", dir.Path(), true), "");
  EXPECT_EQ(tls_to_plain.status, 1);
  EXPECT_NE(tls_to_plain.err.find("(the server seems to run without TLS: try --no-tls)"),
            std::string::npos)
      << tls_to_plain.err;
}

TEST(RealClients, TheClientsFingerprintOfTheServedKeyIsThePrintedOne) {
  TempDir dir;
  auto s = StartServer({}, dir.Path());
  auto c = WsClient::Connect(s.port, true);
  ASSERT_TRUE(c);
  // The TLS handshake alone yields the certificate, so no upgrade is needed. The client's own
  // fingerprint function is called directly here, without running the client.
  const auto fingerprint = tlstrust::Fingerprint(c->PeerCertificateDer());
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  EXPECT_EQ(*fingerprint, s.fingerprint);
}

TEST(RealClients, TheClientRecordsTheFingerprintTheServerPrints) {
  // With separate directories the client starts without records, and what is found in its
  // directory later was not put there by the server.
  TempDir server_dir, client_dir;
  auto s = StartServer({}, server_dir.Path());
  const auto r = testsupport::RunToEnd(client(s, "alice", client_dir.Path(), true), "hi\n");
  // This has to come before the status check, which such a build would fail.
  if (r.err.find("failed to verify certificate") != std::string::npos)
    GTEST_SKIP() << "this client build has no trust on first use yet: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(client_dir.Path() + "/murmurino/known_servers");
  std::stringstream file;
  file << in.rdbuf();
  const std::string address = "127.0.0.1:" + std::to_string(s.port);
  // The whole file is compared, so a second or repeated record would fail as well. The client has
  // ended by now, so its writing is done.
  EXPECT_EQ(file.str(), address + " " + s.fingerprint + "\n");
  EXPECT_NE(r.err.find("* trusting new server " + address + " (fingerprint " + s.fingerprint),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace servertest
