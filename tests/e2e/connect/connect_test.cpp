// The connect sequence of the built program against the scriptable server.
#include "connect_fixture.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using connecttest::Client;
using connecttest::FatalMessage;
using testsupport::Answer;
using testsupport::WsServer;

// Starts the built program, as a rule against a local WsServer told how to answer, and checks
// either the single fatal line it ends with or the upgrade request the server received. Client
// supplies the certificates and a separate environment, so the same case can run over TLS and
// plain. Where only the end matters, Client::Run waits for it; where the test looks at or closes a
// live connection, the program runs as a process beside the test. makeServer and argsFor must get
// the same tls value, since a mismatch brings the messages that TlsMismatchHints expects.
std::unique_ptr<WsServer> makeServer(const Client& client, bool tls) {
  return tls ? std::make_unique<WsServer>(client.Identity()) : std::make_unique<WsServer>();
}

// TLS is the program's default, so only the plain case needs a flag.
std::vector<std::string> argsFor(const WsServer& server, bool tls) {
  std::vector<std::string> args{"--server", server.Address()};
  if (!tls) args.push_back("--no-tls");
  return args;
}

TEST(Connect, RefusalShowsTheServersReasonTrimmed) {
  Client client;
  // Tells a cut at 512 bytes before trimming from one after it: 3 spaces, 508 x and 1 space make
  // 512, which trims to the x's alone. Trimming first would leave room for three y's.
  const std::string long_body = "   " + std::string(508, 'x') + " " + std::string(1488, 'y');
  // Both 403 and 429 count as refusals. An empty body still gives the full prefix, with nothing
  // after it. The bytes e2 80 83 are an em space, so trimming covers Unicode spaces too. Control
  // characters inside the reason are escaped, but the final carriage return is trimmed away as
  // white space.
  const std::pair<Answer, std::string> cases[] = {
      {Answer::Http(403, "  room is full\n"), "room is full"},
      {Answer::Http(429, ""), ""},
      {Answer::Http(403, long_body), std::string(508, 'x')},
      {Answer::Http(429, "\t zo\xc3\xab ist voll \xe2\x80\x83"), "zo\xc3\xab ist voll"},
      {Answer::Http(403, "\x1b[2J\x1b]0;owned\x07gone\r"), "\\x1b[2J\\x1b]0;owned\\x07gone"},
  };
  for (bool tls : {true, false}) {
    for (const auto& [answer, reason] : cases) {
      SCOPED_TRACE(testing::Message() << (tls ? "wss " : "ws ") << answer.status << " " << reason);
      auto server = makeServer(client, tls);
      server->SetAnswer(answer);
      const auto out = client.Run(argsFor(*server, tls));
      EXPECT_EQ(FatalMessage(out), "the server refused the connection: " + reason);
    }
  }
}

TEST(Connect, OtherAnswersAreBadHandshakesWithTheTlsHintOnlyWithoutTls) {
  Client client;
  // Even 200 fails, because a WebSocket upgrade succeeds only with status 101. The body must not
  // show up in the message.
  for (int status : {404, 400, 500, 200}) {
    for (bool tls : {true, false}) {
      SCOPED_TRACE(testing::Message() << status << (tls ? " wss" : " ws"));
      auto server = makeServer(client, tls);
      server->SetAnswer(Answer::Http(status, "<html>not here</html>"));
      const auto out = client.Run(argsFor(*server, tls));
      EXPECT_EQ(FatalMessage(out),
                tls ? "websocket: bad handshake"
                    : "websocket: bad handshake (the server seems to require TLS: drop --no-tls)");
    }
  }
}

TEST(Connect, TlsMismatchHints) {
  Client client;
  // Each half pairs a server of one kind with a client of the other, so the hint must point in the
  // opposite direction each time.
  WsServer plain;
  EXPECT_EQ(FatalMessage(client.Run({"--server", plain.Address()})),
            "tls: first record does not look like a TLS handshake (the server seems to run "
            "without TLS: try --no-tls)");
  WsServer tls(client.Identity());
  EXPECT_EQ(FatalMessage(client.Run({"--server", tls.Address(), "--no-tls"})),
            "websocket: bad handshake (the server seems to require TLS: drop --no-tls)");
}

TEST(Connect, BadPortIsAUrlErrorWithoutHint) {
  Client client;
  // No server is needed, as the port is rejected while the URL is parsed. The message quotes that
  // URL, with the alias taken from the USER that Client sets.
  EXPECT_EQ(FatalMessage(client.Run({"--server", "localhost:abc"})),
            "parse \"wss://localhost:abc/ws?alias=alice&mode=pipe&room=local\": invalid port "
            "\":abc\" after host");
  EXPECT_EQ(FatalMessage(client.Run({"--server", "localhost:abc", "--no-tls"})),
            "parse \"ws://localhost:abc/ws?alias=alice&mode=pipe&room=local\": invalid port "
            "\":abc\" after host");
}

TEST(Connect, PipeModeRequestCarriesTheEncodedQuery) {
  Client client;
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto server = makeServer(client, tls);
    auto args = argsFor(*server, tls);
    // Characters that have a meaning in a query: a space becomes +, so a real + must become %2B,
    // and likewise & becomes %26, = becomes %3D and % becomes %25.
    args.insert(args.end(), {"--alias", "zo\xc3\xab", "--room", "c++ & co=100%"});
    testsupport::Process p(client.Spawn(args));
    auto session = server->NextSession();
    ASSERT_TRUE(session) << p.Err();
    const auto& req = session->Request();
    EXPECT_EQ(req.target, "/ws?alias=zo%C3%AB&mode=pipe&room=c%2B%2B+%26+co%3D100%25");
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Decoding must give back the original text, which shows that & and = did not split the room
    // into further parameters.
    EXPECT_EQ(req.Query(),
              (Params{{"alias", "zo\xc3\xab"}, {"mode", "pipe"}, {"room", "c++ & co=100%"}}));
    EXPECT_EQ(req.Header("Host"), server->Address());
    EXPECT_TRUE(req.Header("User-Agent").value_or("").starts_with("murmurino/"));
    EXPECT_FALSE(req.Header("Sec-WebSocket-Extensions"));
  }
}

TEST(Connect, FullScreenQueryHasNoMode) {
  Client client;
  WsServer server;
  auto spawn = client.Spawn({"--server", server.Address(), "--no-tls", "--room", "dev ops"});
  spawn.env["TERM"] = "xterm";
  // A terminal on standard input chooses full-screen mode.
  testsupport::PtyProcess p(spawn);
  // The request is taken while the program is still running, since the full-screen chat does not
  // end by itself here.
  const auto req = server.NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/ws?alias=alice&room=dev+ops");
}

TEST(Connect, ServersCloseReachesTheUserInASafeForm) {
  Client client;
  // Unlike a refusal's body, a close reason is not trimmed: its final carriage return shows as
  // \x0d.
  const std::pair<std::string, std::string> cases[] = {
      {"bye", "websocket: close 1008 (policy violation): bye"},
      {"\x1b[2J\x1b]8;;http://x\x07link\r",
       "websocket: close 1008 (policy violation): "
       "\\x1b[2J\\x1b]8;;http://x\\x07link\\x0d"},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(text);
    WsServer server;
    auto spawn = client.Spawn({"--server", server.Address(), "--no-tls"});
    spawn.stdin_mode = testsupport::Spawn::Stdin::kPipe;  // input still open: not closing yet
    testsupport::Process p(spawn);
    auto session = server.NextSession();
    ASSERT_TRUE(session) << p.Err();
    session->Close(1008, reason);
    ASSERT_TRUE(p.Wait(15s));
    // The wait above has seen the program end, so this one returns the status at once and can be
    // dereferenced.
    EXPECT_EQ(FatalMessage({*p.Wait(0ms), p.Out(), p.Err()}), "connection closed: " + text);
  }
}

// The one slow test: the whole dial may take 45 seconds, and no longer.
TEST(Connect, HandshakeThatHangsFailsAfter45Seconds) {
  Client client;
  WsServer server;
  server.SetAnswer(Answer::Silent());
  const auto start = std::chrono::steady_clock::now();
  // Longer than the 120 seconds checked below, so a late failure is reported by that check. The
  // server accepts but never answers, so the dial hangs in the TLS handshake.
  const auto out = client.Run({"--server", server.Address()}, 150s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(FatalMessage(out), "websocket: dial timed out after 45 seconds");
  // One second of slack below the 45.
  EXPECT_GE(took, 44s);
  EXPECT_LT(took, 120s);
  // A single connection shows that the program did not dial again.
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
