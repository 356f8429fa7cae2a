// Fan-out throughput of murmurino-server: N clients in one room each send M messages; every
// client must receive the (N-1)*M messages of the others, each sender's in order.
//   server_fanout_bench [--clients N] [--messages M] [--size BYTES] [--tls|--no-tls]
//                       [--history on|off]
// Without --tls/--no-tls both runs are made, and each with history off (--history 0) and on
// (a fresh SQLite file) unless --history says which. Prints one line per run, then the ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.hpp"

// Spawns a murmurino-server per run, joins N clients to one room and times how long the room takes
// to deliver their messages. main turns the options into a list of transports and a list of
// history settings and calls run for every pairing. run lets the clients join one after another
// before the first message goes out, so that each message has its full audience, then gives each
// client a thread that sends its share and reads the others'. The threads share two atomic
// counters, and a barrier releases them together with the clock.
extern char** environ;

namespace {

// What run needs afterwards: the process to signal and reap, and the port to connect to.
struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Starts the server on a free port and reads the port from its first line.
Server startServer(bool tls, int clients, const std::string& config_home, bool history) {
  // out[0] stays here for reading; out[1] becomes the child's standard output.
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The per-address limit has to exceed the client count: 100 clients give 110 connections and,
  // further down, 1000 joins a minute.
  const std::string conns = std::to_string(clients + 10);
  std::vector<std::string> args = {MURMURINO_SERVER_BIN,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--max-conns-per-addr",
                                   conns,
                                   "--max-joins-per-minute",
                                   std::to_string(clients * 10),
                                   "--msg-rate",
                                   "1000000",
                                   "--msg-burst",
                                   "1000000",
                                   "--send-queue",
                                   "67108864"};
  if (!tls) args.push_back("--no-tls");
  if (history) {
    const std::string file = config_home + "/history.db";
    // The WAL and shared-memory files go with the database, so that nothing of an earlier run is
    // replayed into the fresh file. Removing a file that does not exist is no error here.
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    args.insert(args.end(), {"--history-file", file});
  } else {
    args.insert(args.end(), {"--history", "0"});
  }
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  Server s;
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn murmurino-server");
    std::exit(1);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  std::smatch m;
  const std::regex listening(R"(listening on wss?://127\.0\.0\.1:(\d+)/ws)");
  while (!std::regex_search(text, m, listening)) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file shows up here when the server exits early, because this process has closed its
    // own copy of the write end.
    if (n <= 0) {
      std::fprintf(stderr, "murmurino-server did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  s.port = std::stoi(m[1]);
  return s;
}

// Deliveries per second; negative when the run failed.
double run(bool tls, int clients, int messages, std::size_t size, bool history) {
  const auto config = std::filesystem::temp_directory_path() / "murmurino-bench-config";
  std::filesystem::create_directories(config);
  const Server server = startServer(tls, clients, config.string(), history);

  std::vector<std::unique_ptr<servertest::WsClient>> conns;
  // Joining is sequential and outside the measured time; status 101 is HTTP's answer to a
  // successful upgrade.
  for (int i = 0; i < clients; ++i) {
    auto c = servertest::WsClient::Connect(server.port, tls);
    // Appended, not operator+: g++ 12 at -O3 misreports the latter under -Wrestrict.
    std::string alias = "c";
    alias += std::to_string(i);
    if (!c || c->Upgrade(servertest::Target(alias, "bench", true)).status != 101) {
      std::fprintf(stderr, "client %d could not join\n", i);
      return -1;
    }
    conns.push_back(std::move(c));
  }

  std::atomic<long> delivered{0};
  std::atomic<int> failures{0};
  // One place more than there are clients: the main thread takes it, so its clock starts as the
  // senders are let go.
  std::barrier start(clients + 1);
  std::vector<std::thread> threads;
  const std::string filler(size, 'x');
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto& c = *conns[static_cast<std::size_t>(i)];
      start.arrive_and_wait();
      // Small enough to sit in socket buffers: send everything, then read everything.
      for (int k = 0; k < messages; ++k) c.SendText(std::to_string(k) + " " + filler);
      // next[s] is the number expected from sender s, starting at 0; a gap, a repeat or a swap
      // makes the comparison below fail.
      std::vector<int> next(static_cast<std::size_t>(clients), 0);
      const long want = static_cast<long>(clients - 1) * messages;
      for (long got = 0; got < want; ++got) {
        // The timeout turns a lost message into a failed run instead of an endless wait.
        const auto f = c.Next(std::chrono::seconds(60));
        if (!f || f->opcode != 0x1) {
          ++failures;
          return;
        }
        // "c<sender>: <k> xxx": each sender's messages arrive complete and in order.
        const int sender = std::atoi(f->payload.c_str() + 1);
        const int k = std::atoi(f->payload.c_str() + f->payload.find(": ") + 2);
        // The range checks come first, so next is not indexed with a sender that does not exist.
        // The increment happens within the comparison.
        if (sender < 0 || sender >= clients || sender == i ||
            k != next[static_cast<std::size_t>(sender)]++) {
          ++failures;
          return;
        }
        ++delivered;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::kill(server.pid, SIGTERM);
  conns.clear();
  ::waitpid(server.pid, nullptr, 0);

  // For the whole room: 100 clients with 100 messages each make 100 * 99 * 100 = 990,000
  // deliveries.
  const long want = static_cast<long>(clients) * (clients - 1) * messages;
  const double bytes = static_cast<double>(delivered) *
                       static_cast<double>(size + 8);  // payload plus "cNN: k " roughly
  std::printf(
      "%-4s history %-3s %d clients x %d messages of %zu bytes: %ld/%ld delivered in %.3f s: "
      "%.0f deliveries/s, %.0f messages in/s, ~%.1f MB/s out%s\n",
      tls ? "wss" : "ws", history ? "on" : "off", clients, messages, size, delivered.load(), want,
      secs, static_cast<double>(delivered) / secs, clients * messages / secs, bytes / secs / 1e6,
      failures ? " (FAILED)" : "");
  // A partial result counts as failed, whatever its rate, so that main does not use it in a ratio.
  if (failures != 0 || delivered != want) return -1;
  return static_cast<double>(delivered) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100, messages = 100;
  std::size_t size = 64;
  std::vector<bool> modes = {false, true};
  // Off comes before on; the ratio at the end relies on rates[0] being the run without history.
  std::vector<bool> histories = {false, true};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option whose value is missing fails this test and ends up at the usage text.
    if (a == "--clients" && i + 1 < argc)
      clients = std::atoi(argv[++i]);
    else if (a == "--messages" && i + 1 < argc)
      messages = std::atoi(argv[++i]);
    else if (a == "--size" && i + 1 < argc)
      size = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (a == "--tls")
      modes = {true};
    else if (a == "--no-tls")
      modes = {false};
    else if (a == "--history" && i + 1 < argc)
      histories = {std::string(argv[++i]) == "on"};
    else {
      std::fprintf(stderr,
                   "usage: %s [--clients N] [--messages M] [--size BYTES] [--tls|--no-tls] "
                   "[--history on|off]\n",
                   argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  for (const bool tls : modes) {
    std::vector<double> rates;
    for (const bool history : histories) {
      rates.push_back(run(tls, clients, messages, size, history));
      // run has been called by now, so an earlier failure does not skip later runs, yet it still
      // decides the exit code.
      ok = rates.back() > 0 && ok;
    }
    // Needs both history settings and two successful runs: rates of 50,000 off and 40,000 on print
    // 0.80x.
    if (rates.size() == 2 && rates[0] > 0 && rates[1] > 0)
      std::printf("%-4s history on / off: %.2fx\n", tls ? "wss" : "ws", rates[1] / rates[0]);
  }
  return ok ? 0 : 1;
}
