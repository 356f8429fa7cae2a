// murmurino-server as its users see it: the built binary, real sockets on 127.0.0.1, real TLS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(ServerIdentity, PrintsTheFingerprintOfTheKeyItServesAndKeepsTheKey) {
  TempDir config;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    auto s = StartServer({}, config.Path());
    ASSERT_EQ(s.fingerprint.size(), 50u) << s.process->Out();
    auto c = WsClient::Connect(s.port, true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->PeerFingerprint(), s.fingerprint);
    EXPECT_EQ(c->TlsVersion(), "TLSv1.3");
    if (run == 0) first = s.fingerprint;
    EXPECT_EQ(s.fingerprint, first) << "the key is made once and reused";
  }
  const std::string dir = config.Path() + "/murmurino-server";
  EXPECT_EQ(fileMode(dir), 0700);
  EXPECT_EQ(fileMode(dir + "/key.pem"), 0600);
  EXPECT_EQ(fileMode(dir + "/history.db"), 0600);
}

TEST(ServerIdentity, FallsBackToHomeAndRefusesARelativeConfigHome) {
  TempDir home;
  testsupport::Spawn spawn{ServerPath(), {"--listen", "127.0.0.1:0"}, {}};
  spawn.env["XDG_CONFIG_HOME"] = "";
  spawn.env["XDG_STATE_HOME"] = "";
  spawn.env["HOME"] = home.Path();
  {
    testsupport::Process p(spawn);
    ASSERT_TRUE(p.WaitForOut("key fingerprint", 30s)) << p.Err();
    EXPECT_EQ(fileMode(home.Path() + "/.config/murmurino-server/key.pem"), 0600);
  }
  spawn.env["XDG_CONFIG_HOME"] = "relative/dir";
  const auto r = testsupport::RunToEnd(spawn);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murmurino-server: path in $XDG_CONFIG_HOME is relative\n");
}

TEST(ServerIdentity, KeepsItsKeyInTheDirectoryNamedByKeyDirWithoutAHome) {
  // As under a service manager: no home, no configuration directory, a state directory.
  TempDir state;
  const std::string dir = state.Path() + "/var/lib/murmurino-server";
  // The history goes where the service unit puts it, next to the key.
  testsupport::Spawn spawn{
      ServerPath(),
      {"--listen", "127.0.0.1:0", "--key-dir", dir + "/", "--history-file", dir + "/history.db"},
      {}};
  spawn.env["XDG_CONFIG_HOME"] = std::nullopt;
  spawn.env["HOME"] = std::nullopt;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    testsupport::Process p(spawn);
    ASSERT_TRUE(p.WaitForOut("key fingerprint", 30s)) << p.Err();
    const std::string out = p.Out();
    EXPECT_NE(out.find("(key in " + dir + "/key.pem)"), std::string::npos) << out;
    const std::string fp = out.substr(out.find("SHA256:"), 50);
    if (run == 0) first = fp;
    EXPECT_EQ(fp, first) << "the key is made once and reused";
  }
  EXPECT_EQ(fileMode(state.Path() + "/var"), 0700) << "missing levels are private";
  EXPECT_EQ(fileMode(dir), 0700);
  EXPECT_EQ(fileMode(dir + "/key.pem"), 0600);
}

// A certificate and key as an operator would bring them, made here with OpenSSL.
void writeCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("chat.test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(ServerIdentity, ServesAGivenCertificateAndRejectsAKeyThatDoesNotMatch) {
  TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  writeCertificate(cert, key);
  auto s = StartServer({"--cert", cert, "--key", key}, dir.Path());
  auto c = WsClient::Connect(s.port, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PeerFingerprint(), s.fingerprint);
  EXPECT_FALSE(std::ifstream(dir.Path() + "/murmurino-server/key.pem")) << "no key generated";

  const std::string other_cert = dir.Path() + "/other.pem", other_key = dir.Path() + "/other.key";
  writeCertificate(other_cert, other_key);
  const auto r = testsupport::RunToEnd(
      {ServerPath(), {"--listen", "127.0.0.1:0", "--cert", cert, "--key", other_key}, {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not belong to the certificate"), std::string::npos) << r.err;
}

TEST(ServerRooms, FansOutToOthersWithNoticesAndQuietPipeMembers) {
  TempDir config;
  auto s = StartServer({}, config.Path());
  auto alice = Join(s, "alice", "r", false, true);
  EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
  auto bob = Join(s, "bob", "r", false, true);
  EXPECT_EQ(Next(*alice), "bob joined");
  EXPECT_EQ(Next(*bob), "you joined as bob; also here \u2014 alice");
  auto pete = Join(s, "pete", "r", true, true);  // pipe mode: no notice, no welcome
  auto eve = Join(s, "eve", "elsewhere", false, true);
  EXPECT_EQ(Next(*eve), "you joined as eve; nobody else is here yet");

  alice->SendText("hello");
  EXPECT_EQ(Next(*bob), "alice: hello");
  EXPECT_EQ(Next(*pete), "alice: hello");
  pete->SendText("line 1\nline 2");
  EXPECT_EQ(Next(*alice), "pete: line 1\nline 2") << "no echo of alice's own message before";
  EXPECT_EQ(Next(*bob), "pete: line 1\nline 2");

  // Bytes that are not UTF-8 arrive replaced; binary frames are taken like text.
  alice->SendText("\xff ok \xe2\x82");
  EXPECT_EQ(Next(*bob), "alice: \uFFFD ok \uFFFD");
  bob->SendFrame(kBinary, "from binary");
  EXPECT_EQ(Next(*alice), "bob: from binary");
  alice->SendFrame(kText, "frag", false);
  alice->SendFrame(0x0, "mented", true);
  EXPECT_EQ(Next(*bob), "alice: fragmented");
  EXPECT_EQ(Next(*pete), "alice: \uFFFD ok \uFFFD");
  EXPECT_EQ(Next(*pete), "bob: from binary");
  EXPECT_EQ(Next(*pete), "alice: fragmented");

  pete->SendClose(1000);
  EXPECT_EQ(Next(*pete), "<close 1000>");
  bob->SendClose(1000);
  EXPECT_EQ(Next(*bob), "<close 1000>");
  EXPECT_EQ(Next(*bob), "<end>");
  EXPECT_EQ(Next(*alice), "bob left") << "pete left quietly";
  EXPECT_EQ(Next(*eve, 300ms), "<time-out>") << "another room hears nothing";
}

struct RefusalCase {
  std::string alias;
  std::string room;
  int status;
  std::string body;
};

TEST(ServerRefusals, RefusesBadAliasesWithAShortReason) {
  TempDir config;
  auto s = StartServer({"--no-tls"}, config.Path());
  auto ann = Join(s, "ann", "r");
  const std::vector<RefusalCase> cases = {
      {"", "r", 403, "alias is empty\n"},
      {"\xff", "r", 403, "alias is not valid UTF-8\n"},
      {std::string(33, 'x'), "r", 403, "alias is longer than 32 characters\n"},
      {"a\nb", "r", 403, "alias contains control characters\n"},
      {"mallory: hi", "r", 403, "alias may not contain \": \" or end with \":\"\n"},
      {"mallory:", "r", 403, "alias may not contain \": \" or end with \":\"\n"},
      {"ann", "r", 403, "alias already in use in this room\n"},
      {"ann", "other", 101, ""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9",
       "r", 101, ""},
      {"Ann Lee & co", "c++ 100%", 101, ""},
  };
  for (const auto& c : cases) {
    auto client = WsClient::Connect(s.port, false);
    ASSERT_TRUE(client);
    const auto a = client->Upgrade(Target(c.alias, c.room));
    EXPECT_EQ(a.status, c.status) << c.alias;
    EXPECT_EQ(a.body, c.body) << c.alias;
    if (c.status != 101) {
      EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos);
    }
  }
}

TEST(ServerRefusals, AnswersOtherRequestsWithPlainHttpErrors) {
  TempDir config;
  auto s = StartServer({"--no-tls"}, config.Path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /ws?alias=a&room=r HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 "},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /ws/x?alias=a HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /ws?alias=a&room=r HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /ws?alias=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"\x16\x03\x01 not http at all\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& [request, expected] : cases) {
    auto c = WsClient::Connect(s.port, false);
    ASSERT_TRUE(c);
    c->SendRaw(request);
    const std::string answer = c->ReadRaw(10s);
    EXPECT_EQ(answer.rfind(expected, 0), 0u) << request << "\n" << answer;
  }
}

TEST(ServerRefusals, TellsAPlainHttpClientOnTheTlsPortToUseTls) {
  TempDir config;
  auto s = StartServer({}, config.Path());
  auto c = WsClient::Connect(s.port, false);
  ASSERT_TRUE(c);
  c->SendRaw("GET /ws?alias=a&room=r HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = c->ReadRaw(10s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("this server speaks TLS"), std::string::npos) << answer;
}

TEST(ServerLimits, RefusesTooManyConnectionsFromOneAddressWith429) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--max-conns-per-addr", "2"}, config.Path());
  auto a = Join(s, "a", "r", true);
  auto b = Join(s, "b", "r", true);
  {
    auto c = WsClient::Connect(s.port, false);
    ASSERT_TRUE(c);
    const auto answer = c->Upgrade(Target("c", "r"));
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.body, "too many connections from your address\n");
  }
  b->SendClose(1000);
  EXPECT_EQ(Next(*b), "<close 1000>");
  EXPECT_EQ(Next(*b), "<end>");
  b.reset();
  // The count goes down as connections end; give the server a moment to see the last one.
  int status = 0;
  for (int i = 0; i < 50 && status != 101; ++i) {
    std::this_thread::sleep_for(100ms);
    auto c = WsClient::Connect(s.port, false);
    ASSERT_TRUE(c);
    status = c->Upgrade(Target("c" + std::to_string(i), "r")).status;
  }
  EXPECT_EQ(status, 101);
}

TEST(ServerLimits, AdmitsExactlyTheLimitOfABurstFromOneAddress) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--max-conns-per-addr", "3"}, config.Path());
  // All four connected and their requests sent before any answer is read.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(WsClient::Connect(s.port, false));
    ASSERT_TRUE(clients.back());
  }
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->SendUpgrade(
        Target("burst" + std::to_string(i), "r", true)));
  std::vector<int> statuses;
  std::string refusal;
  for (auto& c : clients) {
    const auto answer = c->ReadAnswer();
    statuses.push_back(answer.status);
    if (answer.status == 429) refusal = answer.body;
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{101, 101, 101, 429}));
  EXPECT_EQ(refusal, "too many connections from your address\n");
}

TEST(ServerLimits, RefusesTooManyConnectionAttemptsWith429) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--max-joins-per-minute", "3"}, config.Path());
  for (int i = 0; i < 3; ++i) Join(s, "a" + std::to_string(i), "r");
  auto c = WsClient::Connect(s.port, false);
  ASSERT_TRUE(c);
  const auto answer = c->Upgrade(Target("late", "r"));
  EXPECT_EQ(answer.status, 429);
  EXPECT_NE(answer.body.find("too many connection attempts"), std::string::npos);
}

TEST(ServerLimits, SlowsAFastSenderDownWithoutLosingMessages) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--msg-rate", "5", "--msg-burst", "5"}, config.Path());
  auto sender = Join(s, "fast", "r", true);
  auto reader = Join(s, "reader", "r", true);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) sender->SendText("m" + std::to_string(i));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Next(*reader), "fast: m" + std::to_string(i));
  // 15 messages beyond the burst at 5 per second cannot arrive in under 3 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ServerLimits, ClosesOversizedMessagesWith1009) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--max-message", "1000"}, config.Path());
  auto a = Join(s, "a", "r", true);
  auto b = Join(s, "b", "r", true);
  a->SendText(std::string(1000, 'x'));
  EXPECT_EQ(Next(*b), "a: " + std::string(1000, 'x'));
  a->SendFrame(kText, std::string(600, 'y'), false);
  a->SendFrame(0x0, std::string(401, 'y'), true);
  const auto f = a->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->CloseCode(), 1009);
}

TEST(ServerProtocol, AnswersPingsClosesAndProtocolErrors) {
  TempDir config;
  auto s = StartServer({"--no-tls"}, config.Path());
  {
    auto c = Join(s, "a", "r", true);
    c->SendFrame(kPing, "are you there");
    const auto f = c->ReadFrame(10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kPong);
    EXPECT_EQ(f->payload, "are you there");
  }
  struct Case {
    std::string name;
    int opcode;
    std::string payload;
    bool mask;
    int expected_close;
  };
  const std::vector<Case> cases = {
      {"close 1000 is answered with 1000", kClose, std::string("\x03\xe8", 2), true, 1000},
      {"close 4000 is answered in kind", kClose, std::string("\x0f\xa0", 2) + "bye", true, 4000},
      {"an empty close is answered empty", kClose, "", true, 0},
      {"close code 1005 on the wire", kClose, std::string("\x03\xed", 2), true, 1002},
      {"unmasked frame", kText, "hi", false, 1002},
      {"reserved opcode", 0x3, "hi", true, 1002},
      {"continuation of nothing", 0x0, "hi", true, 1002},
  };
  for (const auto& c : cases) {
    auto client = Join(s, "b", "r", true);
    client->SendFrame(c.opcode, c.payload, true, c.mask);
    const auto f = client->ReadFrame(10s);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->opcode, kClose) << c.name;
    EXPECT_EQ(f->CloseCode(), c.expected_close) << c.name;
    EXPECT_EQ(client->ReadFrame(10s)->opcode, -1) << c.name << ": then the connection ends";
  }
}

TEST(ServerProtocol, PingsClientsAndDropsSilentOnes) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--ping-interval", "1"}, config.Path());
  auto silent = Join(s, "silent", "r", true);
  auto lively = Join(s, "lively", "r", true);
  // The lively one answers pings (Next sends pongs) until the others are done.
  std::string heard;
  std::thread answering([&] { heard = Next(*lively, 60s); });
  const auto ping = silent->ReadFrame(10s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kPing);
  // Never answering: dropped after about two intervals.
  std::optional<Frame> f;
  do f = silent->ReadFrame(15s);
  while (f && f->opcode == kPing);
  EXPECT_TRUE(f && f->opcode == -1);
  std::this_thread::sleep_for(2s);
  auto other = Join(s, "other", "r", true);
  other->SendText("still here?");
  answering.join();
  EXPECT_EQ(heard, "other: still here?");
}

TEST(ServerProtocol, DropsASlowReaderWithoutBlockingTheRoom) {
  TempDir config;
  auto s = StartServer(
      {"--no-tls", "--send-queue", "1048576", "--msg-rate", "100000", "--msg-burst", "100000"},
      config.Path());
  auto slow = WsClient::Connect(s.port, false, true);
  ASSERT_EQ(slow->Upgrade(Target("slow", "r")).status, 101);
  auto reader = Join(s, "reader", "r");
  EXPECT_EQ(Next(*reader), "you joined as reader; also here \u2014 slow");
  auto sender = Join(s, "sender", "r", true);
  const std::string chunk(32 * 1024, 'z');
  // 12.8 MB in all: more than the queue and any socket buffers hold for the slow one, while
  // the reader keeps up message by message.
  // Once dropped, the slow one reads on at once: the server waits only 5 s for its close reply,
  // and sending the rest can take longer than that on a loaded machine.
  std::future<std::optional<Frame>> last;
  for (int i = 0; i < 400; ++i) {
    sender->SendText(chunk);
    std::string m = Next(*reader);
    if (m == "slow left") {
      last = std::async(std::launch::async, [&slow] {
        std::optional<Frame> f;
        do f = slow->ReadFrame(20s);
        while (f && f->opcode == kText);
        return f;
      });
      m = Next(*reader);
    }
    ASSERT_TRUE(m == "sender: " + chunk) << "message " << i << " is " << m.substr(0, 40);
  }
  ASSERT_TRUE(last.valid()) << "the slow reader was never dropped";
  // The slow reader finds a close frame at the end of what it was sent.
  const std::optional<Frame> f = last.get();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->CloseCode(), 1008);
  EXPECT_EQ(f->CloseReason(), "too slow: messages were not read in time");
}

TEST(ServerShutdown, ClosesEveryClientWith1001OnSigintAndSigterm) {
  for (const int sig : {SIGINT, SIGTERM}) {
    TempDir config;
    auto s = StartServer({}, config.Path());
    auto a = Join(s, "a", "r", false, true);
    auto b = Join(s, "b", "r", true, true);
    EXPECT_EQ(Next(*a), "you joined as a; nobody else is here yet");
    s.process->Signal(sig);
    for (auto* c : {a.get(), b.get()}) {
      const auto f = c->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, kClose);
      EXPECT_EQ(f->CloseCode(), 1001);
      EXPECT_EQ(f->CloseReason(), "server shutting down");
      c->SendClose(1001);
    }
    EXPECT_EQ(s.process->Wait(20s), 0) << s.process->Err();
    EXPECT_NE(s.process->Out().find("shutting down"), std::string::npos);
  }
}

// A second signal leaves at once, while connections that never answered the close are still
// open: they end as the server does, cleanly.
TEST(ServerShutdown, ASecondSignalLeavesAtOnceWithConnectionsOpen) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TempDir config;
    auto s = StartServer(tls ? std::vector<std::string>{} : std::vector<std::string>{"--no-tls"},
                         config.Path());
    auto a = Join(s, "a", "r", false, tls);
    auto b = Join(s, "b", "r", false, tls);
    EXPECT_EQ(Next(*a), "you joined as a; nobody else is here yet");
    EXPECT_EQ(Next(*a), "b joined");
    EXPECT_EQ(Next(*b), "you joined as b; also here \u2014 a");
    auto half = WsClient::Connect(s.port, tls);  // connected, never upgraded
    ASSERT_TRUE(half);
    s.process->Signal(SIGTERM);
    for (auto* c : {a.get(), b.get()}) EXPECT_EQ(Next(*c), "<close 1001>");
    s.process->Signal(SIGTERM);
    // Well before the 6 s the server waits for answers to its close frames.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.process->Wait(20s), 0) << s.process->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(PlainErr(s.process->Err()), "");
  }
}

TEST(ServerCommandLine, HelpErrorsAndABusyPort) {
  EXPECT_EQ(testsupport::RunToEnd({ServerPath(), {"--help"}, {}}).status, 0);
  EXPECT_NE(testsupport::RunToEnd({ServerPath(), {"-h"}, {}}).out.find("--listen HOST:PORT"),
            std::string::npos);
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--bogus"}, "murmurino-server: unknown flag --bogus (see --help)\n"},
      {{"--listen", ":7347"},
       "murmurino-server: --listen :7347: give a host, as in "
       "127.0.0.1:7347 (0.0.0.0:7347 for all interfaces)\n"},
      {{"--max-alias", "x"}, "murmurino-server: --max-alias wants a number, not \"x\"\n"},
      {{"--cert", "c.pem"}, "murmurino-server: --cert and --key go together\n"},
      {{"--listen"}, "murmurino-server: --listen needs a value\n"},
      {{"--no-tls", "--key-dir", "k"},
       "murmurino-server: --key-dir is for the generated key: not with --cert or --no-tls\n"},
  };
  for (const auto& [args, err] : bad) {
    const auto r = testsupport::RunToEnd({ServerPath(), args, {}});
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, err);
  }
  TempDir config;
  auto s = StartServer({"--no-tls"}, config.Path());
  const std::string taken = "127.0.0.1:" + std::to_string(s.port);
  const auto r = testsupport::RunToEnd({ServerPath(), {"--no-tls", "--listen", taken}, {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murmurino-server: cannot listen on " + taken + ": Address already in use\n");
}

}  // namespace
}  // namespace servertest
