// An instance under pressure from NATS: a peer flooding a room's subject, a NATS that stops
// reading. Its own members keep talking, promptly, and its memory stays bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "nats_process.hpp"
#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

constexpr int kText = 0x1;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocators (ASan's quarantine keeps freed memory) say nothing about
// the program's.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// An instance with the default limits: what other instances relay is held to them too.
RunningServer instance(const NatsServer& nats, const TempDir& config) {
  auto s = StartServer({"--no-tls", "--nats", nats.Url()}, config.Path());
  EXPECT_TRUE(s.process->WaitForOut("sharing rooms through NATS", 10s)) << s.process->Out();
  return s;
}

std::unique_ptr<WsClient> join(const RunningServer& s, std::string_view alias,
                               std::string_view room) {
  auto c = WsClient::Connect(s.port, false);
  EXPECT_TRUE(c);
  if (!c) return c;
  const auto a = c->Upgrade(Target(alias, room));
  EXPECT_EQ(a.status, 101) << alias << ": " << a.head << a.body;
  return c;
}

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// A member that reads everything it is sent and, every `every`, says "<alias> <n>": both on
// one thread, as a client does. Remembers when each line of `from` arrived.
class Talker {
 public:
  Talker(std::unique_ptr<WsClient> c, std::string alias, std::chrono::milliseconds every,
         std::string from)
      : c_(std::move(c)), alias_(std::move(alias)), every_(every), from_(std::move(from)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Talker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Sent at, and received at (by the other Talker), per number.
  std::map<int, Clock::time_point> sent, heard;
  std::atomic<long> lines{0};
  std::atomic<bool> ended{false};
  std::mutex mu;

 private:
  void run() {
    auto next = Clock::now();
    int n = 0;
    while (!stop_) {
      if (every_.count() > 0 && Clock::now() >= next) {
        {
          std::lock_guard lock(mu);
          sent[n] = Clock::now();
        }
        c_->SendText(alias_ + " " + std::to_string(n++));
        next += every_;
      }
      const auto f = c_->Next(20ms);
      if (!f) continue;
      if (f->opcode != kText) {
        ended = true;
        return;
      }
      ++lines;
      const std::string prefix = from_ + ": " + from_ + " ";
      if (!from_.empty() && f->payload.starts_with(prefix)) {
        std::lock_guard lock(mu);
        heard[std::stoi(f->payload.substr(prefix.size()))] = Clock::now();
      }
    }
  }

  std::unique_ptr<WsClient> c_;
  std::string alias_;
  std::chrono::milliseconds every_;
  std::string from_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How long the slowest of `speaker`'s lines sent in [from, to) took to reach `listener`; a
// missing one counts as forever. `checked`: how many there were.
Clock::duration slowest(Talker& speaker, Talker& listener, Clock::time_point from,
                        Clock::time_point to, std::size_t& checked) {
  std::scoped_lock lock(speaker.mu, listener.mu);
  Clock::duration worst{};
  checked = 0;
  for (const auto& [n, at] : speaker.sent) {
    if (at < from || at >= to) continue;
    ++checked;
    const auto it = listener.heard.find(n);
    worst = std::max(worst, it == listener.heard.end() ? Clock::duration::max() : it->second - at);
  }
  return worst;
}

// A NATS client of its own publishing one message on one subject as fast as NATS takes it.
class Flooder {
 public:
  Flooder(int port, const std::string& subject, const std::string& payload) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') {
    }  // the server's INFO line
    std::string chunk = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
    send(chunk);
    const std::string one =
        "PUB " + subject + " " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
    chunk.clear();
    while (chunk.size() < 64 * 1024) chunk += one;
    per_chunk_ = chunk.size() / one.size();
    thread_ = std::thread([this, chunk] {
      while (!stop_ && send(chunk)) sent_ += per_chunk_;
    });
  }
  ~Flooder() {
    Stop();
    ::close(fd_);
  }
  // Stops publishing; how many messages went out.
  std::uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::size_t per_chunk_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

TEST(ClusterLoad, AFloodedRoomKeepsTheInstancesMemoryBoundedAndItsMembersTalking) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config);
  Talker alice(join(a, "alice", "dev"), "alice", 200ms, "");
  Talker bob(join(a, "bob", "dev"), "bob", 0ms, "alice");
  std::this_thread::sleep_for(1s);
  const long before = residentKiB(a.process->Pid());
  ASSERT_GT(before, 0);

  // Valid events of an instance that does not exist: each is relayed to both members.
  Flooder flood(nats.Port(), "murmurino.room.dev",
                "M 0123456789abcdef\nmallory\n" + std::string(100, 'x'));
  long peak = before;
  const auto flood_start = Clock::now();
  while (Clock::now() - flood_start < 8s) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, residentKiB(a.process->Pid()));
  }
  const auto flood_end = Clock::now();
  const std::uint64_t published = flood.Stop();
  std::this_thread::sleep_for(3s);  // what was on its way arrives
  alice.Stop();
  bob.Stop();

  std::printf(
      "flood: %llu messages published in 8 s; instance resident %ld KiB before, %ld KiB "
      "at most; members were sent %ld lines\n",
      static_cast<unsigned long long>(published), before, peak,
      alice.lines.load() + bob.lines.load());
  EXPECT_FALSE(alice.ended || bob.ended) << "neither was dropped as too slow";
  // Relayed as its members may send (--msg-burst 100, --msg-rate 20 by default), at least
  // as one member: the rest is dropped before it reaches anyone.
  EXPECT_GT(alice.lines, 50) << "the flood reached the room";
  EXPECT_LT(alice.lines, 400) << "and was held to the rate a member may send at";
  // Inbox and libnats's pending messages (16 + 8 MiB at most), and what the allocator keeps.
  if (kMemoryMeasurable) {
    EXPECT_LT(peak - before, 64 * 1024) << "KiB grown";
  }
  std::size_t checked = 0;
  EXPECT_LT(slowest(alice, bob, flood_start, flood_end, checked), 2s)
      << "every line of alice reached bob, promptly";
  EXPECT_GE(checked, 30u);
  // Each kind of drop said once, not per message.
  const std::string err = a.process->Err();
  for (const std::string_view said : {"delivers faster", "over the rate"}) {
    std::size_t times = 0;
    for (auto at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
    EXPECT_LE(times, 1u) << err;
  }
  std::printf("%s", err.c_str());
}

TEST(ClusterLoad, AStoppedNatsStallsNoLocalDeliveryAndAllRecoversAfter) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  Talker alice(join(a, "alice", "dev"), "alice", 100ms, "");
  Talker bob(join(a, "bob", "dev"), "bob", 0ms, "alice");
  Talker carol(join(b, "carol", "dev"), "carol", 0ms, "alice");
  // Large messages, in a room of their own: more than the socket to the stopped NATS holds.
  auto big = join(a, "big", "bulk");
  std::this_thread::sleep_for(500ms);

  nats.Freeze();
  const auto frozen = Clock::now();
  for (int i = 0; i < 6; ++i) big->SendText(std::string(900 * 1024, 'b'));
  std::this_thread::sleep_for(5s);
  const auto thawed = Clock::now();
  nats.Resume();
  // Each of alice's lines sent while NATS was stopped reached bob promptly.
  std::this_thread::sleep_for(1s);
  std::size_t checked = 0;
  EXPECT_LT(slowest(alice, bob, frozen, thawed, checked), 1s);
  EXPECT_GE(checked, 30u);
  // Back: alice's lines reach carol on the other instance again, and newcomers get in.
  int seen_by_carol = -1;
  for (const auto until = Clock::now() + 40s; Clock::now() < until && seen_by_carol < 0;) {
    std::this_thread::sleep_for(200ms);
    std::scoped_lock lock(alice.mu, carol.mu);
    for (const auto& [n, at] : alice.sent)
      if (at > Clock::now() - 2s && carol.heard.count(n) != 0) seen_by_carol = n;
  }
  EXPECT_GE(seen_by_carol, 0) << a.process->Err() << b.process->Err();
  int status = 0;
  for (int i = 0; i < 100 && status != 101; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    auto c = WsClient::Connect(b.port, false);
    status = c ? c->Upgrade(Target("newcomer" + std::to_string(i), "dev")).status : -1;
  }
  EXPECT_EQ(status, 101);
  EXPECT_FALSE(alice.ended || bob.ended || carol.ended);
  std::printf("stopped NATS: %s%s", a.process->Err().c_str(), b.process->Err().c_str());
}

}  // namespace
}  // namespace servertest
