#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/history/store.hpp"

namespace historytest {

using namespace std::chrono_literals;
using server::history::MessageId;
using server::history::Record;
using server::history::ReplayResult;
using server::history::Time;

// 2024-03-01 12:00 UTC, a fixed "now" for tests that move the clock themselves.
inline constexpr std::int64_t kT0 = 1709294400000;

inline Time At(std::int64_t ms) {
  return Time(std::chrono::milliseconds(ms));
}

inline Record Rec(std::string room, std::string line, std::uint64_t serial, std::int64_t ms = kT0,
                  std::uint64_t origin = 0xA1) {
  return Record{std::move(room), std::move(line), At(ms), MessageId{origin, serial}};
}

// The test's thread as the server's I/O thread: what stores post runs here, when the test
// lets it. Also a clock the test moves and the lines stores log.
class IoLoop {
 public:
  server::history::Hooks Hooks() {
    return {
        .post =
            [this](std::function<void()> task) {
              {
                std::lock_guard lock(mu_);
                tasks_.push_back(std::move(task));
              }
              cv_.notify_all();
            },
        .log =
            [this](std::string line) {
              std::lock_guard lock(mu_);
              logs_.push_back(std::move(line));
            },
        .now = [this] { return At(now_.load()); },
    };
  }

  void SetNow(std::int64_t ms) { now_.store(ms); }
  std::int64_t Now() const { return now_.load(); }

  // Runs posted tasks until `done` holds; false after `timeout`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, until, [this] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  // Runs what is posted within `time`.
  void RunFor(std::chrono::milliseconds time) {
    RunUntil([] { return false; }, time);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Appends and waits until the store says the batch is written.
  void AppendStored(server::history::Store& store, std::vector<Record> batch) {
    bool stored = false;
    store.Append(std::move(batch), [&] { stored = true; });
    ASSERT_TRUE(RunUntil([&] { return stored; })) << "append not acknowledged";
  }

  // Asks for a replay and waits for the answer.
  ReplayResult Replay(server::history::Store& store, const std::string& room) {
    std::optional<ReplayResult> got;
    store.Replay(room, [&](ReplayResult r) { got = std::move(r); });
    EXPECT_FALSE(got.has_value()) << "answered from within Replay";
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); })) << "no replay answer";
    return got ? std::move(*got) : ReplayResult{false, {}, 0};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> logs_;
  std::atomic<std::int64_t> now_{kT0};
};

// The lines of a replay, oldest first.
inline std::vector<std::string> Lines(const ReplayResult& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.push_back(rec.line);
  return out;
}

}  // namespace historytest
