// The admin listener over real sockets on 127.0.0.1, served by an io_context thread as the
// server's would be, and scraped by a real Prometheus.
#include "server/ops/admin_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server/ops/metrics.hpp"
#include "support/process.hpp"
#include "tools.hpp"

namespace server::ops {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Gives 0 for an empty or cut-off response and for anything not HTTP/1.1, so a failed request
// shows as a wrong status instead of an exception from stoi.
int statusOf(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

// A response without a complete head gives the same empty string as one with an empty body. Look
// at the status to tell them apart.
std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Admin listeners on one io_context, run by a thread of their own.
class AdminServerTest : public ::testing::Test {
 protected:
  // The servers must be stopped on the thread that serves them, so Stop is posted there. Only then
  // is the guard released, which lets run() return once nothing is left to do, and the join waits
  // for that. The members are destroyed afterwards, when no thread uses them. A test that never
  // called run() has no thread and skips all this.
  ~AdminServerTest() override {
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        for (auto& s : servers_) s->Stop();
      });
      guard_.reset();
      thread_.join();
    }
  }

  // Port 0 lets the system choose a free port, so tests do not collide; ask Port() for the number.
  // Tests call this before run(), while no other thread touches the io_context or the list. It
  // throws because ASSERT cannot be used in a function that returns a value.
  AdminServer& listen(AdminServerLimits limits = {}) {
    auto s = AdminServer::Listen(io_, "127.0.0.1:0", handlers_, limits);
    if (!s) throw std::runtime_error(s.error().Message());
    servers_.push_back(std::move(*s));
    // The reference is to the server itself, not to its place in the vector, so it stays valid
    // when a second listen() makes the vector grow.
    return *servers_.back();
  }
  void run() {
    // The work guard keeps run() from returning while no handler is pending.
    thread_ = std::thread([this] { io_.run(); });
  }
  // What the server itself counts, asked on its own thread.
  std::size_t openConnections(const AdminServer& s) {
    // Capturing the locals by reference works because get() blocks until the handler has set the
    // value. For the same reason this must be called after run() and never from the io thread, or
    // it would wait forever.
    std::promise<std::size_t> n;
    asio::post(io_, [&] { n.set_value(s.OpenConnections()); });
    return n.get_future().get();
  }

  // Atomic because the test thread writes it while the readiness handler reads it on the io
  // thread.
  std::atomic<bool> nats_lost_{false};
  Metrics metrics_;
  AdminHandlers handlers_{.metrics = [this] { return metrics_.Text(); },
                          .readiness = [this] { return Readiness{.nats_lost = nats_lost_}; }};
  // Declared before the guard and the servers, so it is destroyed after them, as both refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::unique_ptr<AdminServer>> servers_;
  std::thread thread_;
};

TEST_F(AdminServerTest, ServesTheEndpoints) {
  const auto port = listen().Port();
  run();
  metrics_.SetRooms(7);
  std::string r = opstest::Get(port, "/healthz");
  EXPECT_EQ(statusOf(r), 200) << r;
  EXPECT_EQ(bodyOf(r), "ok\n");
  r = opstest::Get(port, "/metrics");
  EXPECT_EQ(statusOf(r), 200) << r;
  EXPECT_NE(r.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The line breaks on both sides make this match a whole sample line, so a value such as 70 would
  // not pass for 7.
  EXPECT_NE(bodyOf(r).find("\nmurmurino_rooms 7\n"), std::string::npos) << r;
  EXPECT_EQ(statusOf(opstest::Get(port, "/readyz")), 200);
  // Changed while the server runs: readiness must follow at the next request, and health must not.
  nats_lost_ = true;
  r = opstest::Get(port, "/readyz");
  EXPECT_EQ(statusOf(r), 503);
  EXPECT_EQ(bodyOf(r), "not ready: cut off from NATS\n");
  EXPECT_EQ(statusOf(opstest::Get(port, "/healthz")), 200);
  EXPECT_EQ(statusOf(opstest::Get(port, "/wp-login.php")), 404);
}

TEST_F(AdminServerTest, RefusesAnOversizedRequestAndCloses) {
  const auto port = listen().Port();
  run();
  const int fd = opstest::Connect(port);
  ASSERT_GE(fd, 0);
  // A head that never ends, eight times the limit.
  std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < 64 * 1024) head += "X-Filler: " + std::string(100, 'a') + "\r\n";
  // All 64 KiB must be taken even though the server can refuse long before the end. If it closed
  // with unread bytes waiting, TCP would send a reset, and that can cost the client the response
  // checked below.
  ASSERT_TRUE(opstest::SendAll(fd, head));
  const auto got = opstest::ReadToEnd(fd, 10s);
  ::close(fd);
  EXPECT_EQ(statusOf(got.bytes), 431) << got.bytes.substr(0, 200);
  EXPECT_TRUE(got.closed);
}

TEST_F(AdminServerTest, SlowHeadersRunOutOfTime) {
  // Short enough to wait for, yet several times the 200 ms between header lines, so a timer
  // restarted by each arriving line would never fire.
  const auto port = listen({.deadline = 1500ms}).Port();
  run();
  const int fd = opstest::Connect(port);
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  ASSERT_TRUE(opstest::SendAll(fd, "GET /metrics HTTP/1.1\r\n"));
  // A header line every 200 ms: never idle, never done.
  auto trickle = std::async(std::launch::async, [fd] {
    // Up to 20 seconds of lines, well beyond the deadline, so it is the server that ends the
    // connection. The thread leaves early once a send fails.
    for (int i = 0; i < 100; ++i) {
      if (!opstest::SendAll(fd, "X: y\r\n")) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  // Meanwhile others are served.
  EXPECT_EQ(statusOf(opstest::Get(port, "/healthz")), 200);
  const auto got = opstest::ReadToEnd(fd, 20s);
  const auto took = Clock::now() - start;
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above makes the next send fail, so this wait is short. The descriptor is closed
  // only after the thread is done; otherwise its number could be reused and the thread would write
  // to something else.
  trickle.wait();
  ::close(fd);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(statusOf(got.bytes), 408) << got.bytes;
  // The lower bound sits 100 ms under the deadline because the server may start its clock at the
  // connect, a little before start was taken. The upper bound is far below the 20 seconds of
  // trickle.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

// Client and server share this process, so each accepted connection costs two descriptors. The
// soft limit is raised for the test and put back at the end; if the hard limit is too low for
// that, the test is skipped.
TEST_F(AdminServerTest, AThousandConnectionsCostTheCapAndDisturbNothingElse) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr rlim_t kWant = 4096;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kWant)
    GTEST_SKIP() << "needs " << kWant << " descriptors, the hard limit is " << lim.rlim_max;
  const rlimit old = lim;
  // Takes the larger of the two, so a soft limit that is already higher is not lowered.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, kWant);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  constexpr std::size_t kCap = 16;
  // Room for 16 connections, each ended after 3 seconds at the latest, against 1000 attempts that
  // send nothing.
  auto& flooded = listen({.max_connections = kCap, .deadline = 3s});
  const auto other = listen().Port();  // as the chat port would, on the same thread
  run();
  // Taken once both listeners are open and the thread runs, so later growth comes from the flood
  // alone.
  const std::size_t before = opstest::OpenFds();

  std::vector<int> flood;
  for (int i = 0; i < 1000; ++i) {
    const int fd = opstest::Connect(flooded.Port());
    // A connect may fail under such load; the check after the loop asks for at least 900 of the
    // 1000.
    if (fd >= 0) flood.push_back(fd);
    if (i % 100 == 99) {
      // The other listener answers while the flood goes on...
      const auto t0 = Clock::now();
      EXPECT_EQ(statusOf(opstest::Get(other, "/healthz")), 200) << "after " << i + 1;
      EXPECT_LT(Clock::now() - t0, 5s);
      // ...and the flooded one holds no more than its cap.
      EXPECT_LE(openConnections(flooded), kCap);
      // The clients' own ends are flood.size(), the server may add its cap, and 4 are left for
      // descriptors that are just being opened or closed. After 100 successful connects the bound
      // is before + 120.
      EXPECT_LE(opstest::OpenFds(), before + flood.size() + kCap + 4);
    }
  }
  EXPECT_GE(flood.size(), 900u);

  // Every flooding connection is closed by the server: at once past the cap, else at the
  // deadline.
  std::vector<pollfd> fds;
  // POLLRDHUP also reports that the server has closed its side, even when there is nothing to
  // read.
  for (int fd : flood) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  const auto until = Clock::now() + 30s;
  std::size_t ended = 0;
  while (ended < fds.size() && Clock::now() < until) {
    ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[512];
      // Zero means an orderly end and a negative result an error such as a reset; both count as
      // closed by the server.
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // a 408 on its way; the end follows
      ::close(p.fd);
      // poll skips negative descriptors, so this entry is left out of later rounds without
      // shifting the array.
      p.fd = -1;
      ++ended;
    }
  }
  EXPECT_EQ(ended, fds.size());
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  // Afterwards it serves again, once it has seen the last of them go.
  int status = 0;
  // Places come free only when the server has handled each departure, so the first tries may still
  // be turned away. Ten seconds is the most this waits.
  for (const auto t0 = Clock::now(); status != 200 && Clock::now() - t0 < 10s;) {
    status = statusOf(opstest::Get(flooded.Port(), "/healthz"));
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  // One is allowed for the last request above, which the server may not have let go of yet.
  EXPECT_LE(openConnections(flooded), 1u);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// Stop must cut off a half-sent request without an answer and also end the listening. The
// fixture's destructor calls Stop on the same server again, so a second call has to be harmless.
TEST_F(AdminServerTest, StopClosesEveryConnection) {
  auto& s = listen();
  const auto port = s.Port();
  run();
  const int fd = opstest::Connect(port);
  ASSERT_GE(fd, 0);
  // An unfinished request line keeps the connection open and waiting, with nothing to answer.
  ASSERT_TRUE(opstest::SendAll(fd, "GET /he"));
  while (openConnections(s) == 0) std::this_thread::sleep_for(10ms);
  // Posted only after the server has counted the connection. Otherwise Stop could run before the
  // accept, and the test would prove nothing about open connections.
  asio::post(io_, [&] { s.Stop(); });
  const auto got = opstest::ReadToEnd(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  // The connection was seen to close, so Stop has run; the port must now refuse newcomers too.
  EXPECT_LT(opstest::Connect(port), 0);
}

// The io_context is never run here: Listen parses, binds and reports failure before it returns.
// Text that is no HOST:PORT, including a port of 65536, gets one message, and an address that
// cannot be bound gets another.
TEST(AdminServerListen, BadAddressesAreOneLineErrors) {
  asio::io_context io;
  const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"9100", "admin address \"9100\" is not HOST:PORT"},
      {"127.0.0.1:", "is not HOST:PORT"},
      {"127.0.0.1:65536", "is not HOST:PORT"},
      {"127.0.0.1:x", "is not HOST:PORT"},
      {"192.0.2.1:0", "cannot listen on 192.0.2.1:0: "},  // not an address of this machine
  };
  for (const auto& c : cases) {
    const auto s = AdminServer::Listen(io, c.address, {});
    ASSERT_FALSE(s) << c.address;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
    EXPECT_EQ(s.error().Message().find('\n'), std::string::npos);
  }
  // In use already.
  const auto first = AdminServer::Listen(io, "127.0.0.1:0", {});
  ASSERT_TRUE(first);
  // Address() gives the port really chosen, not the 0 that was asked for, so this second Listen
  // runs into the first.
  const auto second = AdminServer::Listen(io, (*first)->Address(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("cannot listen on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ((*first)->Address(), "127.0.0.1:" + std::to_string((*first)->Port()));
}

// A port nobody listens on now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks one at the bind. getsockname then tells which,
  // and closing the socket frees it for the program that is to listen there.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes past 127.
    // The shift and mask below need the unsigned value too: a brace, 0x7B, becomes %7B.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-' || c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The value of an instant query with one result, as Prometheus' HTTP API gives it.
std::string queryValue(std::uint16_t port, std::string_view query) {
  // Queries contain braces, quotes and equals signs, which cannot stand in a request target as
  // they are.
  const std::string body = bodyOf(opstest::Get(port, "/api/v1/query?query=" + urlEncode(query)));
  // Matches a pair of timestamp and quoted value, so "value":[1700.5,"3"] gives 3. The raw string
  // has its own delimiter because the pattern itself contains a parenthesis followed by a quote.
  static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
  std::smatch m;
  // Empty when the query has no result yet, which lets callers poll until the value they want
  // appears.
  return std::regex_search(body, m, kValue) ? m[1].str() : "";
}

// Runs the whole path: counters set here, the text the server makes of them, Prometheus' own
// parser, and the values read back through its query API. The test is skipped where the program is
// not installed.
TEST_F(AdminServerTest, ARealPrometheusScrapesIt) {
  const std::string prometheus = opstest::FindProgram("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed: run scripts/install-deps";
  const auto target = listen().Port();
  run();
  // Only the counters are moved; no chat connection is made. Different numbers per mode show that
  // the labels are not mixed up.
  for (int i = 0; i < 3; ++i) metrics_.ConnectionOpened(ConnMode::kChat);
  metrics_.ConnectionOpened(ConnMode::kPipe);

  // Declared before the process, so it is destroyed after it and the data directory is there as
  // long as Prometheus runs.
  testsupport::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the process starts.
  std::ofstream(dir.Path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: murmurino\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << target << "']\n";
  const std::uint16_t web = freePort();
  testsupport::Process p({.program = prometheus,
                          .args = {"--config.file=" + dir.Path() + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir.Path() + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                          .stdin_mode = testsupport::Spawn::Stdin::kDevNull});

  // Generous: a loaded machine may take a while to start it and to run the first scrapes.
  const auto until = Clock::now() + 120s;
  std::string up;
  // The value is 1 once a scrape has succeeded. Both loops share one end time, so the test waits
  // two minutes in all and not per loop.
  while (Clock::now() < until && (up = queryValue(web, R"(up{job="murmurino"})")) != "1")
    std::this_thread::sleep_for(500ms);
  ASSERT_EQ(up, "1") << p.Err();
  std::string chat;
  while (Clock::now() < until &&
         (chat = queryValue(web, R"(murmurino_connections{mode="chat"})")) != "3")
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chat, "3");
  // Asked once, without a loop: the pipe count was set before the first scrape and comes in the
  // same one as the chat count.
  EXPECT_EQ(queryValue(web, R"(murmurino_connections{mode="pipe"})"), "1");
  // The configuration has a single job, so Prometheus does not scrape itself and this metric can
  // only come from the server under test.
  EXPECT_NE(queryValue(web, "process_resident_memory_bytes"), "");
  // Prometheus found nothing wrong with what it scraped.
  EXPECT_EQ(queryValue(web, R"(scrape_samples_post_metric_relabeling{job="murmurino"})"),
            queryValue(web, R"(scrape_samples_scraped{job="murmurino"})"));
}

}  // namespace
}  // namespace server::ops
