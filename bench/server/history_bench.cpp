// The history stores measured on their own, as the server's I/O thread sees them:
//   - SQLite appends: records per second in batches of 1, 10, 100 and 1000 records of 64 B and
//     1 KiB lines, until the last batch is committed;
//   - replay of a room of 100 messages, from Replay to the answer run on the I/O thread: median
//     and 99th percentile, idle and while 10,000 messages a second are appended;
//   - start-up with 10,000 rooms of 100 messages: time to open (the server is ready after it),
//     resident memory then and after 1000 replays, in a fresh process; and, for comparison,
//     what a full PRAGMA quick_check of that file costs;
//   - the same replay through JetStream (a nats-server of its own; --no-nats skips it).
//   server_history_bench [--rooms N] [--no-nats]
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_nats.hpp"
#include "server/cluster/codec.hpp"
#include "server/history/jetstream_store.hpp"
#include "server/history/sqlite_store.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace history = server::history;

// The bench's thread plays the server's I/O thread: posted tasks run when it waits.
class Loop {
 public:
  history::Hooks Hooks() {
    return {.post =
                [this](std::function<void()> f) {
                  {
                    std::lock_guard lock(mu_);
                    tasks_.push_back(std::move(f));
                  }
                  cv_.notify_one();
                },
            .log = [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); },
            .now = {}};
  }
  void RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      f();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

history::Time now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string line(std::size_t size, std::uint64_t serial) {
  std::string l = "alias" + std::to_string(serial % 100) + ": ";
  l += std::to_string(serial) + " ";
  l.resize(size, 'x');
  return l;
}

std::string roomName(std::size_t i) {
  return "room-" + std::to_string(i);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

// Hands batches to a store as a busy server would, keeping at most 8 MiB waiting for the
// disk (the store's own queue would drop beyond 32 MiB).
class Feeder {
 public:
  Feeder(history::Store& store, Loop& loop) : store_(store), loop_(loop) {}
  void Append(std::vector<history::Record> batch) {
    std::size_t bytes = 0;
    for (const auto& r : batch) bytes += r.room.size() + r.line.size();
    loop_.RunUntil([&] { return in_flight_ < (std::size_t{8} << 20); });
    in_flight_ += bytes;
    store_.Append(std::move(batch), [this, bytes] { in_flight_ -= bytes; });
  }
  void Wait() {
    loop_.RunUntil([&] { return in_flight_ == 0; });
  }

 private:
  history::Store& store_;
  Loop& loop_;
  std::size_t in_flight_ = 0;
};

// Fills `rooms` rooms with `per_room` lines of `size` bytes, in batches of 1000.
void fill(history::Store& store, Loop& loop, std::size_t rooms, std::size_t per_room,
          std::size_t size) {
  Feeder feeder(store, loop);
  std::uint64_t serial = 0;
  std::vector<history::Record> batch;
  const auto t = now();
  for (std::size_t k = 0; k < per_room; ++k)
    for (std::size_t r = 0; r < rooms; ++r) {
      ++serial;
      batch.push_back({roomName(r), line(size, serial), t, {1, serial}});
      if (batch.size() == 1000) feeder.Append(std::exchange(batch, {}));
    }
  feeder.Append(std::move(batch));
  feeder.Wait();
}

void appendThroughput(const std::string& dir) {
  std::printf("SQLite append (100 rooms, until committed), records/s:\n");
  for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
    for (const std::size_t batch_size :
         {std::size_t{1}, std::size_t{10}, std::size_t{100}, std::size_t{1000}}) {
      const std::string path = dir + "/append.db";
      std::filesystem::remove(path);
      Loop loop;
      auto store = history::SqliteStore::Open(path, {}, loop.Hooks());
      if (!store) std::exit(1);
      Feeder feeder(**store, loop);
      const std::size_t total = 200000;
      std::uint64_t serial = 0;
      const auto t = now();
      const auto start = Clock::now();
      for (std::size_t b = 0; b < total / batch_size; ++b) {
        std::vector<history::Record> batch;
        for (std::size_t i = 0; i < batch_size; ++i) {
          ++serial;
          batch.push_back({roomName(serial % 100), line(size, serial), t, {1, serial}});
        }
        feeder.Append(std::move(batch));
      }
      feeder.Wait();
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const auto c = (*store)->Count();
      std::printf("  %4zu B lines, batches of %4zu: %9.0f  (stored %llu, dropped %llu)\n", size,
                  batch_size, static_cast<double>(total) / secs,
                  static_cast<unsigned long long>(c.stored),
                  static_cast<unsigned long long>(c.dropped));
    }
  }
  std::filesystem::remove(dir + "/append.db");
}

// Replays of random rooms, one at a time; latencies in ms, sorted.
std::vector<double> replays(history::Store& store, Loop& loop, std::size_t rooms, int count,
                            std::size_t want) {
  std::mt19937 rng(1);
  std::vector<double> lat;
  for (int i = 0; i < count; ++i) {
    bool done = false;
    std::size_t got = 0;
    const auto start = Clock::now();
    store.Replay(roomName(rng() % rooms), [&](history::ReplayResult r) {
      got = r.records.size();
      done = true;
    });
    loop.RunUntil([&] { return done; });
    lat.push_back(ms(Clock::now() - start));
    if (got != want) {
      std::fprintf(stderr, "replay returned %zu records, not %zu\n", got, want);
      std::exit(1);
    }
  }
  std::sort(lat.begin(), lat.end());
  return lat;
}

void report(const char* what, const std::vector<double>& lat) {
  std::printf("  %-44s median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, lat[lat.size() / 2],
              lat[lat.size() * 99 / 100], lat.back());
}

// Appends 10,000 records a second in batches of 100 from another thread while replays run.
class Load {
 public:
  explicit Load(history::Store& store)
      : thread_([this, &store] {
          std::uint64_t serial = 1ULL << 40;
          auto next = Clock::now();
          while (!stop_) {
            std::vector<history::Record> batch;
            for (int i = 0; i < 100; ++i) {
              ++serial;
              batch.push_back(
                  {"load-" + std::to_string(serial % 500), line(64, serial), now(), {2, serial}});
            }
            store.Append(std::move(batch));
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Load() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void sqliteReplayAndStartup(const std::string& dir, std::size_t rooms) {
  const std::string path = dir + "/startup.db";
  {
    Loop loop;
    auto store = history::SqliteStore::Open(path, {}, loop.Hooks());
    if (!store) std::exit(1);
    const auto start = Clock::now();
    fill(**store, loop, rooms, 100, 64);
    std::printf("filled %zu rooms x 100 messages of 64 B in %.1f s, file %.0f MiB\n", rooms,
                ms(Clock::now() - start) / 1000,
                static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
    std::printf("SQLite replay of a 100-message room (2000 random rooms of %zu):\n", rooms);
    report("idle", replays(**store, loop, rooms, 2000, 100));
    {
      Load load(**store);
      report("while 10,000 messages/s are appended", replays(**store, loop, rooms, 2000, 100));
    }
  }
  // A restart: a fresh process of this program opens the file (which is in the page cache,
  // as after a quick restart).
  std::fflush(stdout);
  testsupport::Spawn spawn;
  spawn.program = std::filesystem::read_symlink("/proc/self/exe");
  spawn.args = {"--open", path, std::to_string(rooms)};
  const auto outcome = testsupport::RunToEnd(spawn);
  std::printf("%s%s", outcome.out.c_str(), outcome.err.c_str());

  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const auto start = Clock::now();
  sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr);
  std::printf("  for comparison, PRAGMA quick_check of that file: %.0f ms\n",
              ms(Clock::now() - start));
  sqlite3_close(db);
  std::filesystem::remove(path);
}

void jetstreamReplay(const std::string& dir) {
  const auto nats = benchnats::Start(dir);
  if (!nats) return;
  const std::string& address = nats->address;
  Loop loop;
  auto store = history::JetStreamStore::Open({.urls = "nats://" + address,
                                              .address = address,
                                              .creds = "",
                                              .prefix = "bench",
                                              .token = server::cluster::Token},
                                             {}, loop.Hooks());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return;
  }
  const auto start = Clock::now();
  fill(**store, loop, 100, 100, 64);
  std::printf("JetStream: stored 100 rooms x 100 messages of 64 B in %.0f ms\n",
              ms(Clock::now() - start));
  std::printf("JetStream replay of a 100-message room (500 random rooms of 100):\n");
  report("idle", replays(**store, loop, 100, 500, 100));
  (*store)->Close();
  nats->process->Signal(SIGTERM);
  nats->process->Wait(10s);
}

}  // namespace

// The restarted server's part: open, then replay; what it costs in time and memory.
int openAndReplay(const std::string& path, std::size_t rooms) {
  const long rss_before = rssKiB();
  Loop loop;
  const auto start = Clock::now();
  auto store = history::SqliteStore::Open(path, {}, loop.Hooks());
  const auto ready = Clock::now() - start;
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  const long rss_ready = rssKiB();
  const auto first = replays(**store, loop, rooms, 1, 100);
  replays(**store, loop, rooms, 1000, 100);
  std::printf(
      "restart with %zu rooms x 100: open (ready) %.2f ms, first replay %.2f ms;\n"
      "  RSS %ld KiB before open, %ld KiB when ready, %ld KiB after 1000 replays\n",
      rooms, ms(ready), first[0], rss_before, rss_ready, rssKiB());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--open") == 0)
    return openAndReplay(argv[2], std::stoul(argv[3]));
  std::size_t rooms = 10000;
  bool with_nats = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rooms") == 0 && i + 1 < argc) {
      rooms = std::stoul(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-nats") == 0) {
      with_nats = false;
    } else {
      std::fprintf(stderr, "usage: server_history_bench [--rooms N] [--no-nats]\n");
      return 2;
    }
  }
  testsupport::TempDir dir;
  appendThroughput(dir.Path());
  sqliteReplayAndStartup(dir.Path(), rooms);
  if (with_nats) jetstreamReplay(dir.Path());
  return 0;
}
