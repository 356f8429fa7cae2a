// net::Connection against the scriptable test server: real sockets on 127.0.0.1, real TLS.
#include "net/connection.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/threads.hpp"
#include "support/ws_server.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::WsServer;

std::string plainUrl(const WsServer& s, std::string_view target = "/ws?alias=a&room=r") {
  return "ws://" + s.Address() + std::string(target);
}
// The host is the name that the certificate is checked against; the port leads to the same server
// whatever name is given.
std::string tlsUrl(const WsServer& s, std::string_view host = "localhost") {
  return "wss://" + std::string(host) + ":" + std::to_string(s.Port()) + "/ws";
}

// A failed dial is recorded but does not stop the test, and the result is then null, so callers
// assert on it before using it.
std::unique_ptr<net::Connection> mustDial(const std::string& url, net::DialOptions options = {}) {
  auto conn = net::Connection::Dial(url, options);
  if (!conn) ADD_FAILURE() << "dial " << url << ": " << conn.error().error.Message();
  return conn ? std::move(*conn) : nullptr;
}

// An unexpected success returns a text that no expected error equals, so the comparison fails
// instead of dereferencing a missing error.
std::string dialError(const std::string& url, net::DialOptions options = {}) {
  auto conn = net::Connection::Dial(url, options);
  if (conn) return "(connected)";
  return conn.error().error.Message();
}

TEST(Connection, HandshakeRequestIsPlainRfc6455) {
  WsServer server;
  net::DialOptions options;
  options.user_agent = "murmurino/test";
  auto conn = mustDial(plainUrl(server, "/ws?alias=a+b&room=c%2Fd"), options);
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  const auto& req = session->Request();
  EXPECT_EQ(req.method, "GET");
  // The target has to arrive byte for byte: "+" and "%2F" are neither decoded nor escaped again.
  EXPECT_EQ(req.target, "/ws?alias=a+b&room=c%2Fd");
  EXPECT_EQ(req.Header("Host"), server.Address());
  EXPECT_EQ(req.Header("Upgrade"), "websocket");
  EXPECT_EQ(req.Header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(req.Header("User-Agent"), "murmurino/test");
  EXPECT_EQ(req.Header("Sec-WebSocket-Key").value_or("").size(), 24u);  // 16 bytes in base64
  // Compression off, no subprotocols.
  EXPECT_FALSE(req.Header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(req.Header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(conn->IsTls());
  EXPECT_EQ(conn->TlsVersionName(), "");
}

// A TCP option of this process's socket whose peer is 127.0.0.1:`port`.
std::optional<int> tcpOptionTowards(int port, int option) {
  // Finds the socket from outside the connection, through the process's own descriptor table.
  // Matching the peer's port picks the client end, since the peer of an accepted socket is the
  // client's port.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> found;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // atoi turns "." and ".." into 0, so this test skips them along with the standard streams.
    // getpeername fails for descriptors that are no connected sockets.
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    int on = 0;
    // getpeername has overwritten len with the size of an address, so it is set again for the int.
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, option, &on, &len) == 0) found = on;
  }
  ::closedir(dir);
  return found;
}

TEST(Connection, FramesAreNotHeldBack) {
  nettest::TestPki pki;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::unique_ptr<WsServer> server =
        tls ? std::make_unique<WsServer>(pki.Identity()) : std::make_unique<WsServer>();
    auto conn = mustDial(tls ? tlsUrl(*server) : plainUrl(*server));
    ASSERT_TRUE(conn);
    // A short frame behind unacknowledged data would wait for the peer's delayed ACK (40 ms).
    EXPECT_EQ(tcpOptionTowards(server->Port(), TCP_NODELAY), 1);
    // Nothing stays corked after a message.
    const std::string batch(65'536, 'b');
    ASSERT_TRUE(conn->WriteText(batch));
    EXPECT_EQ(tcpOptionTowards(server->Port(), TCP_CORK), 0);
    auto session = server->NextSession();
    ASSERT_TRUE(session);
    const auto got = session->NextMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, batch);
  }
}

TEST(Connection, DataMessagesArriveUnchangedTextAndBinaryAlike) {
  WsServer server;
  auto conn = mustDial(plainUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  // Text frames should carry UTF-8, but these bytes must reach the reader unchanged, neither
  // refused nor replaced.
  const std::string invalid_utf8 = "bob: \xff\xfe \xc3( \xed\xa0\x80";
  session->SendText("bob: hi");
  session->SendBinary("carol: \x01\x02");
  session->SendText(invalid_utf8);
  // The ping must not show up as a message: the read after the invalid text gives the empty
  // message sent behind the ping.
  session->SendPing("p");
  session->SendText("");
  EXPECT_EQ(conn->Read(), "bob: hi");
  EXPECT_EQ(conn->Read(), std::string("carol: \x01\x02"));
  EXPECT_EQ(conn->Read(), invalid_utf8);
  // An empty message is a successful read of "", distinct from an error or the end of the stream.
  EXPECT_EQ(conn->Read(), "");

  ASSERT_TRUE(conn->WriteText("hello"));
  auto got = session->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text);
  EXPECT_EQ(got->data, "hello");
}

TEST(Connection, LargeMessagesTravelWholeAndLeaveAsOneFrame) {
  WsServer server;
  auto conn = mustDial(plainUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);

  const std::string k64(64 * 1024, 'x');
  ASSERT_TRUE(conn->WriteText(k64));
  auto got = session->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), k64.size());
  EXPECT_EQ(got->frames, 1);

  std::string mib(1 << 20, 'y');
  // One invalid byte inside the mebibyte shows that long messages are not checked or repaired
  // either, and that it stays at its place.
  mib[12345] = '\xff';
  session->SendText(mib);
  auto read = conn->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, mib);

  ASSERT_TRUE(conn->WriteText(mib));
  got = session->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, mib);
  EXPECT_EQ(got->frames, 1);
}

TEST(Connection, CloseFromServerReadsAsCloseError) {
  struct Case {
    std::string payload;
    int code;
    std::string text;
  };
  // A close payload is the code in two bytes, high byte first, then the reason: 1000 is 0x03E8, so
  // 03 E8.
  auto payload = [](int code, std::string_view reason) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p + std::string(reason);
  };
  // An empty payload carries no code and is reported as 1005. The last row has terminal control
  // sequences in the reason, which must come out spelled as text.
  const Case cases[] = {
      {payload(1000, "bye"), 1000, "websocket: close 1000 (normal): bye"},
      {payload(1000, ""), 1000, "websocket: close 1000 (normal)"},
      {payload(1001, "restart"), 1001, "websocket: close 1001 (going away): restart"},
      {payload(1001, ""), 1001, "websocket: close 1001 (going away)"},
      {payload(1008, "spam"), 1008, "websocket: close 1008 (policy violation): spam"},
      {payload(1008, ""), 1008, "websocket: close 1008 (policy violation)"},
      {payload(4000, "custom"), 4000, "websocket: close 4000: custom"},
      {payload(4000, ""), 4000, "websocket: close 4000"},
      {"", 1005, "websocket: close 1005 (no status)"},
      {payload(1000, "\x1b]0;pwned\x07\x1b[2J"), 1000,
       "websocket: close 1000 (normal): \\x1b]0;pwned\\x07\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new server for each case, because the close ends the connection.
    WsServer server;
    auto conn = mustDial(plainUrl(server));
    ASSERT_TRUE(conn);
    auto session = server.NextSession();
    ASSERT_TRUE(session);
    session->CloseWithPayload(c.payload);
    auto read = conn->Read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.text);
    // Asserted because the next line dereferences it.
    ASSERT_TRUE(read.error().CloseFrame());
    EXPECT_EQ(read.error().CloseFrame()->code, c.code);
    // The client answers with the same code and no reason.
    auto answer = session->WaitClose();
    ASSERT_TRUE(answer);
    // 1005 stands for "no code received" and must not be sent in a frame, so for the empty payload
    // just the empty reason is checked.
    if (c.code != 1005) {
      EXPECT_EQ(answer->code, c.code);
    }
    EXPECT_EQ(answer->reason, "");
  }
}

TEST(Connection, StreamEndingWithoutCloseIsAbnormalClosure) {
  nettest::TestPki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::unique_ptr<WsServer> server =
        tls ? std::make_unique<WsServer>(pki.Identity()) : std::make_unique<WsServer>();
    auto conn = mustDial(tls ? tlsUrl(*server) : plainUrl(*server));
    ASSERT_TRUE(conn);
    auto session = server->NextSession();
    ASSERT_TRUE(session);
    session->SendText("last words");
    // Ends the stream without a Close frame. The text sent before must still be delivered first;
    // the end shows up in the read after it, with the same message for plain and TLS connections.
    session->Drop();
    EXPECT_EQ(conn->Read(), "last words");
    auto read = conn->Read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

TEST(Connection, RefusedUpgradeReturnsStatusAndAtMost1024BytesOfBody) {
  nettest::TestPki pki;
  struct Case {
    bool tls;
    Answer answer;
  };
  std::vector<Case> cases;
  for (bool tls : {false, true}) {
    cases.push_back({tls, Answer::Http(403, "  room is full\n")});
    // 2000 bytes go past the limit, so the client must return the first 1024 of them.
    cases.push_back({tls, Answer::Http(429, std::string(2000, 'z'))});
    Answer eof_body = Answer::Http(404, "no such page");
    // Without a length the body ends where the stream ends, and under TLS that end comes without a
    // close_notify. The body must be returned all the same.
    eof_body.content_length = false;
    eof_body.close_notify = false;
    cases.push_back({tls, eof_body});
    // A 200 is a refusal as well: only status 101 switches to WebSocket.
    cases.push_back({tls, Answer::Http(200, "<html>hello</html>")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.tls ? "wss " : "ws ") << c.answer.status);
    std::unique_ptr<WsServer> server =
        c.tls ? std::make_unique<WsServer>(pki.Identity()) : std::make_unique<WsServer>();
    server->SetAnswer(c.answer);
    auto conn = net::Connection::Dial(c.tls ? tlsUrl(*server) : plainUrl(*server), {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error.Message(), "websocket: bad handshake");
    ASSERT_TRUE(conn.error().response);
    EXPECT_EQ(conn.error().response->status, c.answer.status);
    // substr leaves shorter bodies whole, so the 403 body is expected with its spaces and newline
    // untrimmed.
    EXPECT_EQ(conn.error().response->body, c.answer.body.substr(0, 1024));
  }
}

TEST(Connection, TlsWithOrdinaryVerification) {
  nettest::TestPki pki;
  WsServer server(pki.Identity());
  auto conn = mustDial(tlsUrl(server));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->IsTls());
  EXPECT_EQ(conn->TlsVersionName(), "TLS 1.3");
  // The chain is in DER as the server sent it, leaf first; the root is not part of it.
  EXPECT_EQ(conn->PeerCertificates(), (std::vector<std::string>{pki.leaf.Der(), pki.mid.Der()}));
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Request().Header("Host"), "localhost:" + std::to_string(server.Port()));
  session->SendText("over tls \xff");
  EXPECT_EQ(conn->Read(), "over tls \xff");
  // The IP literal is in the certificate too.
  EXPECT_TRUE(mustDial(tlsUrl(server, "127.0.0.1")));
}

TEST(Connection, TlsVerificationFailures) {
  nettest::TestPki pki;
  WsServer server(pki.Identity());
  // Another root: the server's chain no longer leads to a trusted one.
  testsupport::TempDir other;
  const auto other_key = testsupport::Key::GenerateEc();
  const auto other_ca = testsupport::IssueSelfSigned(
      other_key, testsupport::CertSpec{.common_name = "Other Root", .is_ca = true});
  const std::string other_file = other.Path() + "/ca.pem";
  testsupport::WriteFile(other_file, other_ca.Pem());
  ::setenv("SSL_CERT_FILE", other_file.c_str(), 1);
  // The variable takes effect at the next dial, within the same process. Once it points back to
  // the right root, the dial below gets as far as the name check.
  EXPECT_EQ(dialError(tlsUrl(server)),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);

  // A name the certificate does not carry.
  net::DialOptions options;
  // server_name replaces the URL's host in the certificate check; the connection itself still goes
  // to localhost.
  options.tls = common::TlsConfig{.server_name = "example.com"};
  EXPECT_EQ(dialError(tlsUrl(server), options),
            "tls: failed to verify certificate: hostname mismatch");
}

TEST(Connection, VerifyHookSeesTheChainAndCanRefuseWithItsOwnText) {
  nettest::TestPki pki;
  WsServer server(pki.Identity());
  std::vector<std::string> seen;
  int calls = 0;
  net::DialOptions options;
  options.tls = common::TlsConfig{};
  // A returned error refuses the connection, and its text must reach the caller with no prefix
  // added. The hook writes to locals of this test by reference, which are read after the dial has
  // returned.
  options.tls->verify = [&](const std::vector<std::string>& chain) -> std::optional<common::Error> {
    ++calls;
    seen = chain;
    return common::Error("tlstrust: the key of 127.0.0.1 has changed");
  };
  EXPECT_EQ(dialError(tlsUrl(server, "127.0.0.1"), options),
            "tlstrust: the key of 127.0.0.1 has changed");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{pki.leaf.Der(), pki.mid.Der()}));

  // A hook that accepts replaces ordinary verification entirely: an untrusted self-signed
  // certificate for another name passes.
  const auto self_key = testsupport::Key::GenerateEc();
  const auto self = testsupport::IssueSelfSigned(
      self_key, testsupport::CertSpec{.common_name = "elsewhere", .dns_names = {"elsewhere"}});
  WsServer self_signed({self.Pem(), self_key.Pem()});
  // The same options are used again with a new hook; nullopt accepts the chain.
  options.tls->verify = [&](const std::vector<std::string>&) -> std::optional<common::Error> {
    return std::nullopt;
  };
  EXPECT_TRUE(mustDial(tlsUrl(self_signed), options));
}

TEST(Connection, TlsAndPlainMismatch) {
  nettest::TestPki pki;
  WsServer plain;
  const std::string to_plain = "wss://" + plain.Address() + "/ws";
  // The server answers the TLS greeting with something that is no TLS record, and the error has to
  // say so rather than give a general failure.
  EXPECT_EQ(dialError(to_plain), "tls: first record does not look like a TLS handshake");

  WsServer tls(pki.Identity());
  // The other way round, the TLS server gets a plain GET. Its status 400 is readable without TLS,
  // so it is reported like any other refused upgrade.
  auto conn = net::Connection::Dial(plainUrl(tls), {});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().error.Message(), "websocket: bad handshake");
  ASSERT_TRUE(conn.error().response);
  EXPECT_EQ(conn.error().response->status, 400);
}

TEST(Connection, DialErrors) {
  // A port nobody listens on: bind one, then close it.
  int dead_port;
  {
    // The inner scope destroys the server and so frees its port before the dial; the number is
    // kept outside.
    WsServer s;
    dead_port = s.Port();
  }
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  EXPECT_EQ(dialError("ws://" + dead + "/ws"),
            "dial tcp " + dead + ": connect: Connection refused");
  // The error quotes the whole URL and names the port with its colon; it comes from parsing,
  // before any connection is tried.
  EXPECT_EQ(dialError("wss://localhost:abc/ws?alias=a&room=b"),
            "parse \"wss://localhost:abc/ws?alias=a&room=b\": invalid port \":abc\" after host");
  // One byte over the limit: 256 against 255.
  EXPECT_EQ(dialError("ws://" + std::string(256, 'a') + ":1/ws"),
            "dial tcp: host name too long (256 bytes, at most 255)");
}

TEST(Connection, DialTimesOutOverTheWholeHandshake) {
  nettest::TestPki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server;
    server.SetAnswer(Answer::Silent());
    net::DialOptions options;
    options.timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    const std::string url = (tls ? "wss://" : "ws://") + server.Address() + "/ws";
    EXPECT_EQ(dialError(url, options), "websocket: dial timed out after 1 second");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the deadline ended the dial and not an early error; the upper one
    // is wide enough for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 20s);
  }
}

TEST(Connection, CloseSocketEndsAtOnceWithCloseNotifyAndNoCloseFrame) {
  nettest::TestPki pki;
  WsServer server(pki.Identity());
  auto conn = mustDial(tlsUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  // Written by the reader thread and looked at after join, so it needs no lock.
  common::Result<std::string> read;
  // 0 means that the reader has not started yet; it stores its id just before it calls Read.
  std::atomic<int> readerId{0};
  std::thread reader([&] {
    readerId = testsupport::ThisThreadId();
    read = conn->Read();
  });
  // The reader asleep: its read is waiting on the I/O thread.
  while (readerId.load() == 0) std::this_thread::yield();
  // Without this wait CloseSocket could run before Read has begun, and waking a blocked reader
  // would go untested.
  ASSERT_TRUE(testsupport::WaitUntilThreadSleeps(readerId, 10s));
  conn->CloseSocket();
  reader.join();
  EXPECT_FALSE(read);
  ASSERT_TRUE(session->WaitEnded());
  EXPECT_TRUE(session->CloseNotifyReceived());
  // The stream has ended by now, so no Close frame can still arrive and a wait of zero is enough.
  EXPECT_FALSE(session->WaitClose(0ms));
  conn->CloseSocket();  // twice is harmless
}

TEST(Connection, WriteCloseReturnsOnceSentAndTheReaderSeesTheAnswer) {
  WsServer server;
  auto conn = mustDial(plainUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  // Keeps the server from answering by itself, so that WriteClose returning can be told apart from
  // the answer arriving.
  session->IgnoreClose();
  common::Result<std::string> read;
  std::thread reader([&] { read = conn->Read(); });
  const auto start = std::chrono::steady_clock::now();
  // The payload is code 1000, 0x03E8 with the high byte first, and no reason.
  EXPECT_TRUE(conn->WriteClose(std::string("\x03\xE8", 2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the server has not answered
  auto close = session->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "");
  // This late answer is what ends the reader's Read, so it has to come before the join.
  session->Close(1000, "");
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "websocket: close 1000 (normal)");
  EXPECT_TRUE(session->WaitEnded());
}

// Built by appending: g++ 12 at -O3 misreports "m" + std::to_string(i) under -Wrestrict.
std::string numbered(char prefix, int i) {
  std::string text(1, prefix);
  text += std::to_string(i);
  return text;
}

TEST(Connection, ConcurrentReadAndWrite) {
  nettest::TestPki pki;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::unique_ptr<WsServer> server =
        tls ? std::make_unique<WsServer>(pki.Identity()) : std::make_unique<WsServer>();
    auto conn = mustDial(tls ? tlsUrl(*server) : plainUrl(*server));
    ASSERT_TRUE(conn);
    auto session = server->NextSession();
    ASSERT_TRUE(session);
    constexpr int kCount = 200;
    std::thread writer([&] {
      // A failed assertion here leaves just this lambda; the messages that are then missing are
      // noticed by the last loop.
      for (int i = 0; i < kCount; ++i) ASSERT_TRUE(conn->WriteText(numbered('m', i)));
    });
    for (int i = 0; i < kCount; ++i) {
      session->SendText(numbered('s', i));
      // A ping after each text makes the client handle control frames while its other thread is
      // writing.
      session->SendPing();
    }
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(conn->Read(), numbered('s', i));
    writer.join();
    // These messages are collected after the reads are done, so they have to wait in the session
    // in the order they were written.
    for (int i = 0; i < kCount; ++i) {
      auto m = session->NextMessage();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, numbered('m', i));
    }
  }
}

// Over TLS a message's frame header shares a record with the start of its payload, and the
// records of a message leave together: sizes around the record size (16 KiB) and the masking
// buffer (128 KiB), started one behind the other without waiting, arrive whole and in order.
TEST(Connection, MessagesStartedBackToBackArriveWholeAndInOrder) {
  nettest::TestPki pki;
  // 0 gives a frame with no payload, and 65'536 is the first length that needs the 64-bit length
  // field of the frame header.
  const std::size_t sizes[] = {0,      1,      16'369, 16'370,  16'371,  16'384, 32'768,
                               65'519, 65'536, 65'537, 131'072, 200'000, 1 << 20};
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::unique_ptr<WsServer> server =
        tls ? std::make_unique<WsServer>(pki.Identity()) : std::make_unique<WsServer>();
    auto conn = mustDial(tls ? tlsUrl(*server) : plainUrl(*server));
    ASSERT_TRUE(conn);
    auto session = server->NextSession();
    ASSERT_TRUE(session);
    std::vector<std::string> texts;
    std::vector<net::PendingWrite> writes;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      // Each message has its own fill letter, so bytes that end up in the wrong message are
      // noticed.
      std::string text(sizes[i], static_cast<char>('a' + i));
      // Marks every 4093rd byte with the low byte of its offset: 4093 is 0xFFD and gives FD, 8186
      // is 0x1FFA and gives FA. The step is no power of two, so the marks drift against block
      // boundaries and a swapped or repeated block changes the text.
      for (std::size_t at = 0; at < text.size(); at += 4093) text[at] = static_cast<char>(at);
      // A copy is kept for comparison, since the next statement moves the text away.
      texts.push_back(text);
      writes.push_back(conn->StartWriteText(std::move(text)));
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(writes[i].Wait()) << sizes[i];
      // Client frames are masked on the wire, so equality here shows that the caller's buffer does
      // not come back masked.
      EXPECT_EQ(writes[i].TakeBytes(), texts[i]) << "the bytes handed back";
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto got = session->NextMessage();
      ASSERT_TRUE(got) << sizes[i];
      EXPECT_EQ(got->data.size(), texts[i].size());
      EXPECT_EQ(got->data, texts[i]) << sizes[i];
      EXPECT_EQ(got->frames, 1);
    }
  }
}

// A server that updates its keys and asks the client to do the same: the client's update goes
// out before its next message, which the server then reads with the new keys.
TEST(Connection, TlsKeyUpdateFromTheServer) {
  nettest::TestPki pki;
  WsServer server(pki.Identity());
  auto conn = mustDial(tlsUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);
  for (int round = 0; round < 3; ++round) {
    session->RequestKeyUpdate();
    // The text follows the key update request on the same stream. Once Read has returned it, the
    // client has also taken in the request, and the write below must use the new keys.
    session->SendText(numbered('s', round));
    EXPECT_EQ(conn->Read(), numbered('s', round));
    // 40'000 bytes exceed two full records of 16 KiB, so the new keys have to hold over several
    // records.
    ASSERT_TRUE(conn->WriteText(std::string(40'000, static_cast<char>('0' + round))));
    auto got = session->NextMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::string(40'000, static_cast<char>('0' + round)));
  }
  EXPECT_TRUE(conn->WriteClose(std::string("\x03\xE8", 2)));
  auto close = session->WaitClose();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
}

}  // namespace

namespace {

TEST(Connection, DialDeadlineCoversTheNameLookup) {
  // A lookup that hangs far longer than the deadline; released when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::string host;
  };
  // Shared, because the lookup outlives the dial: Dial returns at 300 ms while the hook is still
  // waiting on another thread. The copy in the hook keeps the mutex and the condition variable
  // alive.
  auto gate = std::make_shared<Gate>();
  net::DialOptions options;
  options.timeout = 300ms;
  options.before_lookup = [gate](const std::string& host) {
    std::unique_lock lock(gate->mu);
    gate->host = host;
    // The predicate covers a gate opened before the wait and spurious wakeups; the 60 seconds keep
    // a lookup from hanging for good.
    gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dialError("ws://chat.example.com:7347/ws", options),
            "websocket: dial timed out after 300 ms");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  {
    // The waiting hook has released the mutex, so this does not block. The host it stored comes
    // without the port.
    const std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->host, "chat.example.com");
    gate->open = true;
  }
  gate->cv.notify_all();

  // A slow lookup within the deadline still connects.
  WsServer server;
  options.timeout = 20s;
  options.before_lookup = [](const std::string&) { std::this_thread::sleep_for(200ms); };
  EXPECT_TRUE(mustDial(plainUrl(server), options));
}

TEST(Connection, AWriteOwnsItsBytesAndHandsTheBufferBack) {
  WsServer server;
  auto conn = mustDial(plainUrl(server));
  ASSERT_TRUE(conn);
  auto session = server.NextSession();
  ASSERT_TRUE(session);

  std::string text(4 << 20, 'a');
  text.back() = 'z';
  // Remembers the heap buffer before the move. 4 MiB cannot sit inside the string object, so the
  // same address coming back means that the buffer itself travelled through the write.
  const char* buffer = text.data();
  net::PendingWrite write = conn->StartWriteText(std::move(text));
  // What the caller holds now is not what is being written.
  text.assign(4 << 20, 'b');
  ASSERT_TRUE(write.Wait());
  const std::string back = write.TakeBytes();
  EXPECT_EQ(back.data(), buffer) << "the bytes were copied";
  auto got = session->NextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), std::size_t{4 << 20});
  // The "z" at the last position must be the first byte that is not "a"; a "b" from the caller's
  // new text would be found earlier.
  EXPECT_EQ(got->data.find_first_not_of('a'), got->data.size() - 1);

  // A handle dropped unwaited, then the connection itself, while a large write is under way.
  net::PendingWrite dropped = conn->StartWriteText(std::string(16 << 20, 'c'));
  // Assigning an empty handle destroys the old one without Wait or TakeBytes. The next line
  // destroys the connection while the 16 MiB may still be on their way; the test passes if neither
  // step hangs or crashes.
  dropped = net::PendingWrite();
  conn.reset();
}

TEST(Connection, AWriteOnAClosedConnectionSaysSo) {
  WsServer server;
  auto conn = mustDial(plainUrl(server));
  ASSERT_TRUE(conn);
  conn->CloseSocket();
  // Starting the write still returns a handle; the failure is reported by Wait.
  net::PendingWrite write = conn->StartWriteText("late");
  const auto result = write.Wait();
  ASSERT_FALSE(result);
  // Just the prefix is compared, as what follows it is the underlying cause.
  EXPECT_TRUE(result.error().Message().starts_with("websocket: write: "))
      << result.error().Message();
}

}  // namespace
