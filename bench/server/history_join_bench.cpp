// Room history through the built murmurino-server, end to end:
//   - a restart with R rooms of 100 messages (default 10,000, 64 B each) in its SQLite file:
//     time from the start to "listening", and resident memory then and after the joins below;
//   - a full-screen join into a room with 100 kept messages: time from sending the upgrade to
//     reading the end marker, median and 99th percentile, on that server;
//   - the same join on instance B of two sharing rooms through a nats-server of its own, the
//     rooms filled through instance A (--no-nats skips it).
//   server_history_join_bench [--rooms R] [--joins J] [--no-nats]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_nats.hpp"
#include "server/history/sqlite_store.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace history = server::history;

const std::string kEnd = "\u2500\u2500 end of earlier messages \u2500\u2500";

std::vector<std::string> serverArgs() {
  return {"--listen", "127.0.0.1:0", "--no-tls", "--max-joins-per-minute", "1000000", "--msg-rate",
          "1000000",  "--msg-burst", "1000000",  "--max-conns-per-addr",   "1000"};
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int portOf(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(listening on ws://127\.0\.0\.1:(\d+)/ws)")))
    return 0;
  return std::stoi(m[1]);
}

// Writes `rooms` rooms of 100 messages of 64 B straight through the store, as a server that
// kept them would have.
bool fill(const std::string& path, std::size_t rooms) {
  history::Hooks hooks{[](std::function<void()> f) { f(); },
                       [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); },
                       {}};
  auto store = history::SqliteStore::Open(path, history::Limits{}, hooks);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return false;
  }
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::uint64_t serial = 0;
  for (std::size_t k = 0; k < 100; ++k) {
    std::vector<history::Record> batch;
    for (std::size_t r = 0; r < rooms; ++r) {
      ++serial;
      std::string line = "u" + std::to_string(k) + ": ";
      line.resize(64, 'x');
      batch.push_back({"r" + std::to_string(r),
                       std::move(line),
                       now - std::chrono::milliseconds(100 * (100 - k)),
                       {1, serial}});
    }
    (*store)->Append(std::move(batch));
    // Let the writer keep up: its queue is bounded and drops what does not fit.
    while ((*store)->Count().stored + (*store)->Count().dropped < serial)
      std::this_thread::sleep_for(5ms);
  }
  (*store)->Close();
  return (*store)->Count().dropped == 0;
}

// Joins `room` in full-screen mode and reads up to the end marker; ms, or -1.
double joinOnce(int port, const std::string& alias, const std::string& room) {
  auto c = servertest::WsClient::Connect(port, false);
  if (!c) return -1;
  const auto t0 = Clock::now();
  if (c->Upgrade(servertest::Target(alias, room)).status != 101) return -1;
  for (;;) {
    const auto f = c->Next(10s);
    if (!f || f->opcode != 0x1) return -1;
    if (f->payload == kEnd) break;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  c->SendClose(1000);
  return ms;
}

bool joins(const char* what, int port, std::size_t rooms, int count) {
  std::mt19937 rng(7);
  std::vector<double> lat;
  for (int i = 0; i < count; ++i) {
    const double ms = joinOnce(port, "j" + std::to_string(i), "r" + std::to_string(rng() % rooms));
    if (ms < 0) {
      std::fprintf(stderr, "%s: join %d failed\n", what, i);
      return false;
    }
    lat.push_back(ms);
  }
  std::sort(lat.begin(), lat.end());
  std::printf("  %-40s median %.2f ms, p99 %.2f ms, max %.2f ms (%d joins)\n", what,
              lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), count);
  return true;
}

bool oneInstance(const std::string& dir, std::size_t rooms, int count) {
  const std::string file = dir + "/history.db";
  const auto f0 = Clock::now();
  if (!fill(file, rooms)) return false;
  std::printf("filled %zu rooms x 100 messages of 64 B in %.1f s\n", rooms,
              std::chrono::duration<double>(Clock::now() - f0).count());
  testsupport::Spawn spawn{MURMURINO_SERVER_BIN, serverArgs(), {}};
  spawn.args.insert(spawn.args.end(), {"--history-file", file});
  spawn.env["XDG_CONFIG_HOME"] = dir;
  const auto t0 = Clock::now();
  testsupport::Process server(spawn);
  if (!server.WaitForOut("/ws\n", 60s)) {
    std::fprintf(stderr, "server did not start: %s\n", server.Err().c_str());
    return false;
  }
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("restart with that file: listening after %.0f ms, resident %ld KiB\n", start_ms,
              rssKiB(server.Pid()));
  const bool ok = joins("join, one instance (SQLite):", portOf(server.Out()), rooms, count);
  std::printf("  resident after the joins: %ld KiB\n", rssKiB(server.Pid()));
  server.Signal(SIGTERM);
  server.Wait(30s);
  return ok;
}

bool throughJetStream(const std::string& dir, int count) {
  const auto nats = benchnats::Start(dir);
  if (!nats) return false;
  std::vector<std::unique_ptr<testsupport::Process>> servers;
  for (int i = 0; i < 2; ++i) {
    testsupport::Spawn spawn{MURMURINO_SERVER_BIN, serverArgs(), {}};
    spawn.args.insert(spawn.args.end(), {"--nats", "nats://" + nats->address});
    spawn.env["XDG_CONFIG_HOME"] = dir;
    servers.push_back(std::make_unique<testsupport::Process>(spawn));
    if (!servers.back()->WaitForOut("JetStream stream", 30s)) {
      std::fprintf(stderr, "server did not start: %s\n", servers.back()->Err().c_str());
      return false;
    }
  }
  // 50 rooms of 100 messages said on A, each read back on B before the joins (what B relays,
  // JetStream has).
  constexpr std::size_t kRooms = 50;
  const int a = portOf(servers[0]->Out()), b = portOf(servers[1]->Out());
  for (std::size_t r = 0; r < kRooms; ++r) {
    const std::string room = "r" + std::to_string(r);
    auto say = servertest::WsClient::Connect(a, false);
    auto hear = servertest::WsClient::Connect(b, false);
    if (!say || !hear || say->Upgrade(servertest::Target("u", room, true)).status != 101 ||
        hear->Upgrade(servertest::Target("h", room, true)).status != 101)
      return false;
    for (int k = 0; k < 100; ++k) {
      std::string line = std::to_string(k) + " ";
      line.resize(61, 'x');
      say->SendText(line);
    }
    for (int k = 0; k < 100; ++k)
      if (!hear->Next(10s)) return false;
  }
  return joins("join on B, rooms filled on A (JetStream):", b, kRooms, count);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rooms = 10000;
  int count = 300;
  bool nats = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rooms" && i + 1 < argc)
      rooms = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (a == "--joins" && i + 1 < argc)
      count = std::atoi(argv[++i]);
    else if (a == "--no-nats")
      nats = false;
    else {
      std::fprintf(stderr,
                   "usage: server_history_join_bench [--rooms R] [--joins J] [--no-nats]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  bool ok = oneInstance(dir.Path(), rooms, count);
  if (nats) ok = throughJetStream(dir.Path(), count) && ok;
  return ok ? 0 : 1;
}
