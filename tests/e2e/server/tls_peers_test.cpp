// TLS on the built server: large and many messages cross it whole and in order, and peers that
// break TLS are dropped on their own while the others talk on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kText = 0x1;
constexpr int kClose = 0x8;

std::unique_ptr<WsClient> join(const RunningServer& s, std::string_view alias,
                               bool small_receive_buffer = false) {
  auto c = WsClient::Connect(s.port, true, small_receive_buffer);
  EXPECT_TRUE(c);
  if (!c) return c;
  const auto a = c->Upgrade(Target(alias, "r", true));
  EXPECT_EQ(a.status, 101) << alias << ": " << a.head << a.body;
  return c;
}

std::string next(WsClient& c) {
  const auto f = c.Next(20s);
  if (!f || f->opcode != kText) return "<no message>";
  return f->payload;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How long until the server ended the connection (reading and discarding what it sends);
// none when it did not within `limit`.
std::optional<Clock::duration> endedWithin(int fd, Clock::duration limit) {
  const auto start = Clock::now();
  char buf[4096];
  while (Clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return Clock::now() - start;
  }
  return std::nullopt;
}

TEST(ServerTls, LargeAndManyMessagesArriveWholeAndInOrder) {
  TempDir dir;
  auto s = StartServer({"--msg-rate", "100000", "--msg-burst", "100000"}, dir.Path());
  auto a = join(s, "a");
  auto b = join(s, "b");
  auto c = join(s, "c");
  ASSERT_TRUE(a && b && c);
  std::string big(1000 * 1000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000)
    big[i] = static_cast<char>('a' + i / 1000 % 26);
  ASSERT_TRUE(a->SendText(big));
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(a->SendText("m" + std::to_string(i)));
  for (WsClient* member : {b.get(), c.get()}) {
    const std::string got = next(*member);
    EXPECT_EQ(got.size(), big.size() + 3);
    EXPECT_TRUE(got == "a: " + big) << "the large message arrived changed";
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(next(*member), "a: m" + std::to_string(i));
  }
  ASSERT_TRUE(b->SendText("back"));
  EXPECT_EQ(next(*a), "b: back");
}

// Each member's ciphertext is made as its socket takes it: a member that stops reading holds
// the room up no more over TLS than over plain TCP, and finds the close at the end of the rest.
TEST(ServerTls, DropsASlowReaderWithoutBlockingTheRoom) {
  TempDir dir;
  auto s = StartServer({"--send-queue", "1048576", "--msg-rate", "100000", "--msg-burst", "100000"},
                       dir.Path());
  auto slow = WsClient::Connect(s.port, true, true);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->Upgrade(Target("slow", "r")).status, 101);
  auto reader = WsClient::Connect(s.port, true);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->Upgrade(Target("reader", "r")).status, 101);
  EXPECT_EQ(next(*reader), "you joined as reader; also here \u2014 slow");
  auto sender = join(s, "sender");
  ASSERT_TRUE(sender);
  const std::string chunk(32 * 1024, 'z');
  // As over plain TCP: once dropped, the slow one reads on at once, within its close time.
  std::future<std::optional<Frame>> last;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(sender->SendText(chunk));
    std::string m = next(*reader);
    if (m == "slow left") {
      last = std::async(std::launch::async, [&slow] {
        std::optional<Frame> f;
        do f = slow->ReadFrame(20s);
        while (f && f->opcode == kText);
        return f;
      });
      m = next(*reader);
    }
    ASSERT_TRUE(m == "sender: " + chunk) << "message " << i << " is " << m.substr(0, 40);
  }
  ASSERT_TRUE(last.valid()) << "the slow reader was never dropped";
  const std::optional<Frame> f = last.get();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->CloseCode(), 1008);
}

TEST(ServerTls, PeersThatBreakTlsAreDroppedAloneAndAtOnce) {
  TempDir dir;
  auto s = StartServer({}, dir.Path());
  auto a = join(s, "a");
  auto b = join(s, "b");
  ASSERT_TRUE(a && b);

  // A client that stops in the middle of its handshake holds its slot until the handshake
  // deadline, no longer.
  const int stalled = connectTo(s.port);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL), 6);

  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"garbage after a handshake byte", "\x16" + std::string(300, '\xab')},
      {"a record longer than TLS allows",
       std::string("\x16\x03\x01\xff\xff", 5) + std::string(4000, '\x01')},
      {"an alert for a start", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(endedWithin(fd, 5s)) << "still open";
    ::close(fd);
  }

  // After a handshake: a record header past the limit, and records that fail to decrypt.
  for (const std::string_view bad :
       {std::string_view("\x17\x03\x03\x48\x01", 5), std::string_view("\x17\x03\x03\x00\x20", 5)}) {
    const int fd = connectTo(s.port);
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string record(bad);
    record.append(std::string(0x4900, '\x5a'));
    ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    EXPECT_TRUE(endedWithin(fd, 5s)) << "still open";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  ASSERT_TRUE(a->SendText("still here"));
  EXPECT_EQ(next(*b), "a: still here");
  const auto stall = endedWithin(stalled, 20s);
  ASSERT_TRUE(stall) << "a stalled handshake was never dropped";
  EXPECT_GE(*stall, 5s) << "dropped before the handshake deadline";
  ::close(stalled);
  ASSERT_TRUE(b->SendText("and now"));
  EXPECT_EQ(next(*a), "b: and now");
}

}  // namespace
}  // namespace servertest
