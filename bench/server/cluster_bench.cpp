// murmurino-server alone and in a cluster through NATS, side by side: 100 clients in one room
// (split between the instances), each message delivered to the 99 others.
//   server_cluster_bench [--clients N] [--burst M] [--paced P] [--rate R]
// For each message size (64 B, 1 KiB) and each set-up (1 instance without NATS, 1 with, 2
// with) it measures
//   - deliveries per second: every client sends M messages as fast as it can;
//   - latency from send to receipt, 50th and 99th percentile: every client sends P messages
//     at R per second, while all of them read.
// Needs nats-server (scripts/install-deps); starts its own on a free port.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Starts `args` with its output on a pipe and reads until `pattern` gives the port.
Child spawnAndRead(std::vector<std::string> args, const std::regex& pattern, bool from_stderr) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], from_stderr ? 2 : 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(args[0].c_str());
    std::exit(1);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  std::smatch m;
  while (!std::regex_search(text, m, pattern)) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "%s did not start: %s\n", args[0].c_str(), text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  c.port = std::stoi(m[1]);
  // The rest of its output is not needed; a full pipe must not stop it.
  std::thread([fd = out[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }).detach();
  return c;
}

std::string natsServerPath() {
  for (const char* p :
       {"/usr/bin/nats-server", "/usr/sbin/nats-server", "/usr/local/bin/nats-server"})
    if (::access(p, X_OK) == 0) return p;
  std::fprintf(stderr, "nats-server is not installed: run scripts/install-deps\n");
  std::exit(1);
}

Child startNats(const std::string& store) {
  return spawnAndRead({natsServerPath(), "-js", "-a", "127.0.0.1", "-p", "-1", "-sd", store},
                      std::regex(R"(client connections on 127\.0\.0\.1:(\d+))"), true);
}

// With NATS and `history`, history lives in JetStream; without NATS it is off (--history 0),
// as a single instance's SQLite file is measured by server_fanout_bench.
Child startServer(int clients, const std::string& nats_url, bool history) {
  std::vector<std::string> args = {MURMURINO_SERVER_BIN,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--no-tls",
                                   "--max-conns-per-addr",
                                   std::to_string(clients + 10),
                                   "--max-joins-per-minute",
                                   std::to_string(clients * 10),
                                   "--msg-rate",
                                   "1000000",
                                   "--msg-burst",
                                   "1000000",
                                   "--send-queue",
                                   "268435456",
                                   "--ping-interval",
                                   "3600"};
  if (!nats_url.empty()) {
    args.push_back("--nats");
    args.push_back(nats_url);
  }
  if (!history || nats_url.empty()) args.insert(args.end(), {"--history", "0"});
  return spawnAndRead(args, std::regex(R"(listening on ws://127\.0\.0\.1:(\d+)/ws)"), false);
}

void stop(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

struct Result {
  double deliveries_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool ok = true;
};

// "<sender> <k> <send time in ns> <filler>", as the body after "c<sender>: ".
std::string body(int sender, int k, std::size_t size) {
  std::string b = std::to_string(sender) + " " + std::to_string(k) + " " +
                  std::to_string(Clock::now().time_since_epoch().count()) + " ";
  if (b.size() < size) b.append(size - b.size(), 'x');
  return b;
}

// Every client sends `messages` (at `rate` per second, or at once when 0) and reads what the
// others send, checking each sender's order. Latencies of the deliveries go to `latencies`.
bool exchange(std::vector<std::unique_ptr<servertest::WsClient>>& conns, int messages, int rate,
              std::size_t size, double& seconds, std::vector<double>* latencies) {
  const int clients = static_cast<int>(conns.size());
  std::atomic<int> failures{0};
  std::mutex mu;
  std::barrier start(2 * clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {  // sender
      auto& c = *conns[static_cast<std::size_t>(i)];
      start.arrive_and_wait();
      const auto t0 = Clock::now();
      for (int k = 0; k < messages; ++k) {
        if (rate > 0)
          std::this_thread::sleep_until(t0 + k * std::chrono::nanoseconds(1'000'000'000 / rate));
        c.SendText(body(i, k, size));
      }
    });
    threads.emplace_back([&, i] {  // reader
      auto& c = *conns[static_cast<std::size_t>(i)];
      std::vector<int> next(static_cast<std::size_t>(clients), 0);
      std::vector<double> mine;
      start.arrive_and_wait();
      const long want = static_cast<long>(clients - 1) * messages;
      for (long got = 0; got < want; ++got) {
        const auto f = c.Next(std::chrono::seconds(60));
        if (!f || f->opcode != 0x1) {
          ++failures;
          return;
        }
        const auto now = Clock::now().time_since_epoch().count();
        const char* p = f->payload.c_str() + f->payload.find(": ") + 2;
        char* end = nullptr;
        const long sender = std::strtol(p, &end, 10);
        const long k = std::strtol(end, &end, 10);
        const long long sent = std::strtoll(end, &end, 10);
        if (sender < 0 || sender >= clients || k != next[static_cast<std::size_t>(sender)]++) {
          ++failures;
          return;
        }
        if (latencies != nullptr) mine.push_back(static_cast<double>(now - sent) / 1e6);
      }
      if (latencies != nullptr) {
        std::lock_guard lock(mu);
        latencies->insert(latencies->end(), mine.begin(), mine.end());
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return failures == 0;
}

Result run(int instances, bool with_nats, bool history, int clients, int burst, int paced, int rate,
           std::size_t size) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("murmurino-cluster-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  Child nats;
  std::string url;
  if (with_nats) {
    nats = startNats((dir / "jetstream").string());
    url = "nats://127.0.0.1:" + std::to_string(nats.port);
  }
  std::vector<Child> servers;
  for (int i = 0; i < instances; ++i) servers.push_back(startServer(clients, url, history));

  Result r;
  std::vector<std::unique_ptr<servertest::WsClient>> conns;
  for (int i = 0; i < clients; ++i) {
    auto c =
        servertest::WsClient::Connect(servers[static_cast<std::size_t>(i % instances)].port, false);
    std::string alias = "c";
    alias += std::to_string(i);
    if (!c || c->Upgrade(servertest::Target(alias, "bench", true)).status != 101) {
      std::fprintf(stderr, "client %d could not join\n", i);
      r.ok = false;
      break;
    }
    conns.push_back(std::move(c));
  }
  if (r.ok) {
    double secs = 0;
    r.ok = exchange(conns, burst, 0, size, secs, nullptr);
    r.deliveries_per_s = static_cast<double>(clients) * (clients - 1) * burst / secs;
    std::vector<double> lat;
    if (r.ok) r.ok = exchange(conns, paced, rate, size, secs, &lat);
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      r.p50_ms = lat[lat.size() / 2];
      r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
  }
  conns.clear();
  for (auto& s : servers) stop(s);
  stop(nats);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100, burst = 100, paced = 50, rate = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc)
      clients = std::atoi(argv[++i]);
    else if (a == "--burst" && i + 1 < argc)
      burst = std::atoi(argv[++i]);
    else if (a == "--paced" && i + 1 < argc)
      paced = std::atoi(argv[++i]);
    else if (a == "--rate" && i + 1 < argc)
      rate = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--clients N] [--burst M] [--paced P] [--rate R]\n", argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::printf(
      "%d clients in one room; throughput: %d messages each at once; latency: %d each "
      "at %d/s\n",
      clients, burst, paced, rate);
  std::printf("%-22s %6s %14s %9s %9s\n", "set-up", "size", "deliveries/s", "p50 ms", "p99 ms");
  bool ok = true;
  struct Setup {
    const char* name;
    int instances;
    bool nats;
    bool history;
  };
  for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
    for (const Setup s :
         {Setup{"1 instance, no NATS", 1, false, false}, Setup{"1 instance, NATS", 1, true, false},
          Setup{"1 inst., NATS+history", 1, true, true}, Setup{"2 instances, NATS", 2, true, false},
          Setup{"2 inst., NATS+history", 2, true, true}}) {
      const Result r = run(s.instances, s.nats, s.history, clients, burst, paced, rate, size);
      std::printf("%-22s %6zu %14.0f %9.2f %9.2f%s\n", s.name, size, r.deliveries_per_s, r.p50_ms,
                  r.p99_ms, r.ok ? "" : "  FAILED");
      std::fflush(stdout);
      ok = ok && r.ok;
    }
  }
  return ok ? 0 : 1;
}
