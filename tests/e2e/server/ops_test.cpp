// murmurino-server as an operator runs it: scraped by a real Prometheus, its counters through a
// scripted session, readiness while NATS comes and goes, the service manager's notifications,
// and an admin port under attack.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "nats_process.hpp"
#include "ops_tools.hpp"
#include "server_process.hpp"
#include "support/process.hpp"
#include "tools.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

std::unique_ptr<WsClient> member(const RunningServer& s, const std::string& alias,
                                 const std::string& room, bool pipe = false,
                                 bool small_receive_buffer = false) {
  auto c = WsClient::Connect(s.port, false, small_receive_buffer);
  EXPECT_TRUE(c);
  if (!c) return c;
  EXPECT_EQ(c->Upgrade(Target(alias, room, pipe)).status, 101) << alias;
  return c;
}

// The port of the start line "... listening on ws://127.0.0.1:PORT/ws".
int listeningPort(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(listening on ws://127\.0\.0\.1:(\d+)/ws)")))
    return 0;
  return std::stoi(m[1]);
}

// The next text message, skipping nothing; "<...>" for anything else.
std::string next(WsClient& c) {
  const auto f = c.Next(10s);
  if (!f) return "<time-out>";
  return f->opcode == 0x1 ? f->payload : "<opcode " + std::to_string(f->opcode) + ">";
}

// Polls `get` until it gives `want` or `limit` passes; what it gave last.
template <class Get, class T>
T await(Get get, const T& want, std::chrono::milliseconds limit = 30s) {
  const auto until = Clock::now() + limit;
  T got = get();
  while (got != want && Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    got = get();
  }
  return got;
}

TEST(ServerOperations, APrometheusScrapesItAndTheCountersFollowAScriptedSession) {
  const std::string prometheus = opstest::FindProgram("prometheus");
  const std::string promtool = opstest::FindProgram("promtool");
  if (prometheus.empty() || promtool.empty())
    GTEST_SKIP() << "prometheus is not installed: run scripts/install-deps";
  TempDir config;
  auto s = StartServer({"--no-tls", "--metrics-listen", "127.0.0.1:0", "--send-queue", "65536"},
                       config.Path());
  const std::uint16_t admin = AdminPort(s);
  ASSERT_NE(admin, 0) << s.process->Err();
  auto metric = [&](std::string_view series) {
    return Sample(AdminGet(admin, "/metrics").body, series);
  };

  // Three members; ten messages from the first, each heard by the two others.
  auto a = member(s, "a", "r");
  auto b = member(s, "b", "r");
  auto c = member(s, "c", "r");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->SendText("m" + std::to_string(i)));
  for (auto* w : {b.get(), c.get()}) {
    std::string last;
    for (int i = 0; i < 20 && last != "a: m9"; ++i) last = next(*w);
    EXPECT_EQ(last, "a: m9");
  }
  // One refused with 403: the alias is taken.
  {
    auto twin = WsClient::Connect(s.port, false);
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->Upgrade(Target("a", "r")).status, 403);
  }
  // One protocol error: an unmasked frame is closed with 1002.
  {
    auto rude = member(s, "rudeboy", "nowhere", true);
    ASSERT_TRUE(rude->SendFrame(0x1, "unmasked", true, false));
    const auto f = rude->Next(10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CloseCode(), 1002);
  }
  // One dropped as too slow: it never reads what a talker sends to its room.
  {
    auto slow = member(s, "slowpoke", "s", true, true);
    auto talker = member(s, "chatterbox", "s", true);
    const std::string big(60 * 1024, 'x');
    const auto until = Clock::now() + 60s;
    while (metric("murmurino_clients_dropped_slow_total") < 1 && Clock::now() < until) {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(talker->SendText(big));
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(await([&] { return metric(R"(murmurino_connections{mode="chat"})"); }, 3.0), 3.0);
  EXPECT_EQ(await([&] { return metric(R"(murmurino_connections{mode="pipe"})"); }, 0.0), 0.0);

  const std::string text = AdminGet(admin, "/metrics").body;
  struct Want {
    std::string series;
    double value;
  };
  // The talker's messages count too; those sent before the slow one was dropped reached it.
  const double talked = Sample(text, "murmurino_messages_received_total") - 10;
  EXPECT_GE(talked, 10);
  const double delivered = Sample(text, "murmurino_messages_delivered_total") - 20;
  EXPECT_GE(delivered, 1);
  EXPECT_LE(delivered, talked);
  const std::vector<Want> wants = {
      {R"(murmurino_upgrades_refused_total{status="403"})", 1},
      {R"(murmurino_upgrades_refused_total{status="429"})", 0},
      {R"(murmurino_upgrades_refused_total{status="503"})", 0},
      {"murmurino_clients_dropped_slow_total", 1},
      {R"(murmurino_protocol_closes_total{code="1002"})", 1},
      {R"(murmurino_protocol_closes_total{code="1009"})", 0},
      {"murmurino_rooms", 1},
      {"murmurino_members", 3},
  };
  for (const Want& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series;
  EXPECT_GT(Sample(text, "murmurino_bytes_received_total"), 10 * 60 * 1024);
  EXPECT_GT(Sample(text, "murmurino_bytes_sent_total"), 0);
  // Every message said is kept: the history's writes catch up with what was received.
  const double received = Sample(text, "murmurino_messages_received_total");
  EXPECT_EQ(await([&] { return metric("murmurino_history_writes_total"); }, received), received);
  EXPECT_EQ(Sample(text, "murmurino_history_write_failures_total"), 0);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(text, "process_open_fds"), 0);
  // No alias or room in any metric.
  for (const std::string_view name :
       {"\"a\"", "\"r\"", "slowpoke", "chatterbox", "rudeboy", "nowhere"})
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  // The one line for the slow client, with its address.
  EXPECT_NE(s.process->Err().find("msg=\"client dropped as too slow\" peer=127.0.0.1"),
            std::string::npos)
      << s.process->Err();

  // promtool finds nothing to say about the exposition.
  const auto checked = testsupport::RunToEnd({promtool, {"check", "metrics"}, {}}, text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");

  // A real Prometheus scrapes it: the target is up and sees the three members.
  TempDir dir;
  std::ofstream(dir.Path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: murmurino\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << admin << "']\n";
  const std::uint16_t web = FreePort();
  testsupport::Process p({.program = prometheus,
                          .args = {"--config.file=" + dir.Path() + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir.Path() + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                          .stdin_mode = testsupport::Spawn::Stdin::kDevNull});
  // Generous: a loaded machine may take a while to start it and to run the first scrapes.
  const std::string up =
      await([&] { return PrometheusQuery(web, R"(up{job="murmurino"})"); }, std::string("1"), 120s);
  ASSERT_EQ(up, "1") << p.Err();
  EXPECT_EQ(await([&] { return PrometheusQuery(web, R"(murmurino_connections{mode="chat"})"); },
                  std::string("3")),
            "3");
  // One member leaves; the next scrapes see two.
  c.reset();
  EXPECT_EQ(await([&] { return PrometheusQuery(web, R"(murmurino_connections{mode="chat"})"); },
                  std::string("2")),
            "2");
  EXPECT_EQ(PrometheusQuery(web, R"(murmurino_upgrades_refused_total{status="403"})"), "1");
}

TEST(ServerOperations, ReadinessFollowsNatsAndShutdownWhileHealthStaysGood) {
  NatsServer nats;
  TempDir config;
  auto s = StartServer({"--no-tls", "--nats", nats.Url(), "--metrics-listen", "127.0.0.1:0"},
                       config.Path());
  const std::uint16_t admin = AdminPort(s);
  ASSERT_NE(admin, 0) << s.process->Err();
  auto ready = [&] { return AdminGet(admin, "/readyz").status; };
  auto healthy = [&] { return AdminGet(admin, "/healthz"); };
  EXPECT_EQ(ready(), 200);
  EXPECT_EQ(Sample(AdminGet(admin, "/metrics").body, "murmurino_nats_connected"), 1);

  nats.Stop();
  EXPECT_EQ(await(ready, 503), 503);
  const AdminAnswer why = AdminGet(admin, "/readyz");
  EXPECT_NE(why.body.find("NATS"), std::string::npos) << why.body;
  EXPECT_EQ(healthy().status, 200);
  EXPECT_EQ(healthy().body, "ok\n");
  EXPECT_EQ(Sample(AdminGet(admin, "/metrics").body, "murmurino_nats_connected"), 0);
  EXPECT_TRUE(s.process->WaitForErr("level=warn msg=\"NATS connection lost\"", 10s))
      << s.process->Err();

  nats.Start();
  EXPECT_EQ(await(ready, 200, 60s), 200);
  EXPECT_EQ(healthy().status, 200);
  EXPECT_EQ(Sample(AdminGet(admin, "/metrics").body, "murmurino_nats_connected"), 1);
  EXPECT_TRUE(s.process->WaitForErr("level=info msg=\"NATS connection back\"", 10s))
      << s.process->Err();
  EXPECT_GT(Sample(AdminGet(admin, "/metrics").body, "murmurino_nats_messages_published_total"), 0);

  // Shutting down, while a member that never answers the close holds it open: not ready.
  auto mute = member(s, "mute", "r");
  s.process->Signal(SIGTERM);
  EXPECT_EQ(await(ready, 503, 5s), 503);
  EXPECT_NE(AdminGet(admin, "/readyz").body.find("shutting down"), std::string::npos);
  EXPECT_EQ(healthy().status, 200);
  EXPECT_EQ(s.process->Wait(30s), 0);
  EXPECT_NE(s.process->Err().find("msg=\"stopped\""), std::string::npos) << s.process->Err();
}

TEST(ServerOperations, EachInstanceCountsWhatItsOwnMembersWereDelivered) {
  NatsServer nats;
  TempDir config_a, config_b;
  auto a = StartServer({"--no-tls", "--nats", nats.Url(), "--metrics-listen", "127.0.0.1:0"},
                       config_a.Path());
  auto b = StartServer({"--no-tls", "--nats", nats.Url(), "--metrics-listen", "127.0.0.1:0"},
                       config_b.Path());
  const std::uint16_t admin_a = AdminPort(a), admin_b = AdminPort(b);
  ASSERT_TRUE(admin_a != 0 && admin_b != 0) << a.process->Err() << b.process->Err();
  auto ann = member(a, "ann", "r");
  EXPECT_EQ(next(*ann), "you joined as ann; nobody else is here yet");
  auto bob = member(b, "bob", "r");
  auto cy = member(b, "cy", "r");
  EXPECT_EQ(next(*ann), "bob joined");
  EXPECT_EQ(next(*ann), "cy joined");
  ASSERT_TRUE(ann->SendText("hi"));
  for (auto* c : {bob.get(), cy.get()}) {
    std::string got;
    while (got != "ann: hi" && got != "<time-out>") got = next(*c);
    EXPECT_EQ(got, "ann: hi");
  }
  const std::string at_a = AdminGet(admin_a, "/metrics").body;
  const std::string at_b = AdminGet(admin_b, "/metrics").body;
  EXPECT_EQ(Sample(at_a, "murmurino_messages_received_total"), 1);
  EXPECT_EQ(Sample(at_a, "murmurino_messages_delivered_total"), 0) << "ann is alone here";
  EXPECT_EQ(Sample(at_b, "murmurino_messages_received_total"), 0);
  EXPECT_EQ(Sample(at_b, "murmurino_messages_delivered_total"), 2) << "to bob and cy";
}

TEST(ServerOperations, ReadinessIsLostWhileTheServerIsFull) {
  TempDir config;
  auto s = StartServer({"--no-tls", "--max-conns", "2", "--metrics-listen", "127.0.0.1:0"},
                       config.Path());
  const std::uint16_t admin = AdminPort(s);
  ASSERT_NE(admin, 0) << s.process->Err();
  auto ready = [&] { return AdminGet(admin, "/readyz").status; };
  auto a = member(s, "a", "r");
  EXPECT_EQ(ready(), 200);
  auto b = member(s, "b", "r");
  EXPECT_EQ(await(ready, 503), 503);
  EXPECT_NE(AdminGet(admin, "/readyz").body.find("full"), std::string::npos);
  b.reset();
  EXPECT_EQ(await(ready, 200), 200);
}

// A Unix datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next datagram; "" on time-out.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServerOperations, TheServiceManagerHearsReadyOnceItListensAndStoppingOnSigterm) {
  TempDir dir;
  NotifySocket manager(dir.Path() + "/notify");
  testsupport::Spawn spawn{ServerPath(), {"--no-tls", "--listen", "127.0.0.1:0"}, {}};
  spawn.env["XDG_CONFIG_HOME"] = dir.Path();
  spawn.env["XDG_STATE_HOME"] = dir.Path();
  spawn.env["NOTIFY_SOCKET"] = dir.Path() + "/notify";
  testsupport::Process server(spawn);
  EXPECT_EQ(manager.Next(30s), "READY=1");
  // Ready means the port takes clients now.
  ASSERT_TRUE(server.WaitForOut("/ws\n", 1s)) << server.Out();
  const int port = listeningPort(server.Out());
  RunningServer s{nullptr, port, ""};
  auto c = member(s, "early", "r");
  EXPECT_EQ(next(*c), "you joined as early; nobody else is here yet");
  EXPECT_EQ(manager.Next(200ms), "") << "nothing more while it runs";

  server.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(10s), "STOPPING=1");
  EXPECT_EQ(next(*c), "<opcode 8>");
  EXPECT_EQ(server.Wait(30s), 0);

  // Without the variable, nothing is sent and nothing changes.
  TempDir quiet;
  // And with --log-level warn, an uneventful run writes nothing on standard error.
  testsupport::Spawn plain{
      ServerPath(), {"--no-tls", "--listen", "127.0.0.1:0", "--log-level", "warn"}, {}};
  plain.env["XDG_CONFIG_HOME"] = quiet.Path();
  plain.env["XDG_STATE_HOME"] = quiet.Path();
  plain.env["NOTIFY_SOCKET"] = std::nullopt;
  testsupport::Process alone(plain);
  ASSERT_TRUE(alone.WaitForOut("/ws\n", 30s));
  {
    // Once a client is served, the signals are handled.
    RunningServer quiet_server{nullptr, listeningPort(alone.Out()), ""};
    auto d = member(quiet_server, "d", "r");
    EXPECT_EQ(next(*d), "you joined as d; nobody else is here yet");
  }
  alone.Signal(SIGTERM);
  EXPECT_EQ(alone.Wait(30s), 0);
  EXPECT_EQ(alone.Err(), "");
}

TEST(ServerOperations, HostileTrafficOnTheAdminPortLeavesTheChatPortAlone) {
  // A thousand connections need descriptors of this process too.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors for 1,000 connections";
  TempDir config;
  auto s = StartServer({"--no-tls", "--metrics-listen", "127.0.0.1:0"}, config.Path());
  const std::uint16_t admin = AdminPort(s);
  ASSERT_NE(admin, 0) << s.process->Err();
  auto talker = member(s, "talker", "r");
  auto listener = member(s, "listener", "r");
  EXPECT_EQ(next(*talker), "you joined as talker; nobody else is here yet");
  EXPECT_EQ(next(*talker), "listener joined");
  next(*listener);

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread attack([&] {
    // An oversized request, slow headers, and a thousand connections that say nothing.
    const std::string oversized = opstest::Exchange(
        admin, "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'p') + "\r\n\r\n", 20s);
    EXPECT_TRUE(oversized.empty() || oversized.rfind("HTTP/1.1 431", 0) == 0) << oversized;
    std::vector<int> fds;
    const int slow = opstest::Connect(admin);
    for (const char ch : std::string("GET /metr")) {
      if (stop) break;
      opstest::SendAll(slow, std::string_view(&ch, 1));
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 1000 && !stop; ++i) {
      const int fd = opstest::Connect(admin);
      if (fd >= 0) {
        fds.push_back(fd);
        ++opened;
      }
    }
    while (!stop) std::this_thread::sleep_for(50ms);
    for (const int fd : fds) ::close(fd);
    ::close(slow);
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{attack, stop};

  // The chat goes on promptly throughout.
  const auto until = Clock::now() + 20s;
  int said = 0;
  while (Clock::now() < until && (opened < 1000 || said < 20)) {
    const auto sent = Clock::now();
    ASSERT_TRUE(talker->SendText("line " + std::to_string(said)));
    EXPECT_EQ(next(*listener), "talker: line " + std::to_string(said));
    EXPECT_LT(Clock::now() - sent, 2s);
    ++said;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(opened.load(), 900) << "the attack did not get going";
  // A new member still gets in, and the admin port recovers once the attack ends.
  auto late = member(s, "late", "r");
  EXPECT_EQ(next(*late), "you joined as late; also here \u2014 talker, listener");
  stop = true;
  EXPECT_EQ(await([&] { return AdminGet(admin, "/healthz").status; }, 200), 200);
}

}  // namespace
}  // namespace servertest
