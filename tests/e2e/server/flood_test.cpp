// Peers that send without reading: whatever they do, the server's memory stays within its
// send queue's bound, the peer is dropped as too slow, and the others keep talking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// The server under test is built as this test is. A sanitizer keeps freed memory in quarantine
// and adds shadow memory: resident memory then says nothing of the server's own bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// A masked client frame.
std::string clientFrame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

// Joins as `alias`, reads the 101 and nothing after it, then sends `frame` over and over
// until the server ends the connection or `until`. True when the server ended it.
bool flood(int port, const std::string& alias, const std::string& frame,
           std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string req = "GET " + Target(alias, "r") +
                          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t off = 0;
  bool ended = false;
  while (!ended && !stop && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
    if ((p.revents & (POLLERR | POLLHUP)) != 0) ended = true;
    if ((p.revents & POLLOUT) == 0) continue;
    const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
    if (n > 0) off = (off + static_cast<std::size_t>(n)) % frame.size();
  }
  ::close(fd);
  return ended;
}

std::size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

TEST(ServerFlood, APeerThatSendsAndNeverReadsIsDroppedWithinTheSendQueueBound) {
  struct Case {
    std::string name;
    std::string frame;
    std::size_t send_queue;
    std::string rate;   // messages per second, and at once
    std::size_t chunk;  // of the others' messages
  };
  const std::vector<Case> cases = {
      {"pings", clientFrame(0x9, std::string(125, 'p')), 64 * 1024, "1000", 8 * 1024},
      {"messages", clientFrame(0x1, std::string(100, 'm')), 256 * 1024, "1000", 8 * 1024},
      // Slow enough for the listener to take them all, also in a sanitizer build under load.
      {"1 MiB messages", clientFrame(0x1, std::string(1024 * 1024, 'b')), 4 * 1024 * 1024, "1",
       256 * 1024},
  };
  for (const auto& c : cases) {
    TempDir config;
    auto s = StartServer({"--no-tls", "--send-queue", std::to_string(c.send_queue),
                          "--ping-interval", "1", "--msg-rate", c.rate, "--msg-burst", c.rate},
                         config.Path());
    const pid_t pid = s.process->Pid();
    auto talker = WsClient::Connect(s.port, false);
    ASSERT_EQ(talker->Upgrade(Target("talker", "r", true)).status, 101);
    auto listener = WsClient::Connect(s.port, false);
    ASSERT_EQ(listener->Upgrade(Target("listener", "r", true)).status, 101);

    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    // The talker hears the flooder's messages too, and takes them. It answers pings as any
    // client does: throttled to one message a second, its messages alone cannot keep it alive.
    // It never waits for the main thread's write: reading on is what lets that write end.
    std::mutex talker_writes;
    std::thread draining([&] {
      std::optional<std::string> pong;
      while (!stop) {
        const auto f = talker->ReadFrame(200ms);
        if (f && f->opcode == 0x9) pong = f->payload;
        if (!pong) continue;
        if (const std::unique_lock lock(talker_writes, std::try_to_lock); lock) {
          talker->SendFrame(0xA, *pong);
          pong.reset();
        }
      }
    });
    std::thread flooder([&] {
      ended = flood(s.port, "flooder", c.frame, std::chrono::steady_clock::now() + 40s, stop);
    });
    struct Joiner {
      std::thread& t;
      std::atomic<bool>& stop;
      ~Joiner() {
        stop = true;
        if (t.joinable()) t.join();
      }
    } joiner{flooder, stop};
    Joiner drainer{draining, stop};
    std::size_t peak = 0;
    bool left = false;
    const std::string chunk(c.chunk, 't');
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    int heard = 0;
    // The talker and the listener keep talking while the flooder floods, and after.
    while (std::chrono::steady_clock::now() < give_up && !(left && ended && heard > 20)) {
      {
        const std::lock_guard lock(talker_writes);
        ASSERT_TRUE(talker->SendText(chunk)) << c.name;
      }
      for (;;) {
        const auto f = listener->Next(10s);
        ASSERT_TRUE(f && f->opcode == 0x1)
            << c.name << ": the listener stopped hearing: " << (f ? f->opcode : -2) << " "
            << (f ? f->payload.substr(0, 60) : "");
        if (f->payload == "flooder left") {
          left = true;
          continue;
        }
        if (f->payload == "flooder joined" || f->payload.rfind("flooder: ", 0) == 0) continue;
        ASSERT_TRUE(f->payload == "talker: " + chunk) << c.name << ": " << f->payload.substr(0, 40);
        break;
      }
      if (left) ++heard;
      peak = std::max(peak, residentBytes(pid));
    }
    stop = true;
    flooder.join();
    draining.join();
    EXPECT_TRUE(left) << c.name << ": the flooder was never dropped";
    EXPECT_TRUE(ended) << c.name << ": the flooder's connection stayed open";
    if (kMemoryIsMeasured) {
      EXPECT_LT(peak, 2 * c.send_queue + 20 * 1024 * 1024) << c.name;
    }
    std::printf("%s: peak resident memory %zu KiB\n", c.name.c_str(), peak / 1024);
  }
}

}  // namespace
}  // namespace servertest
