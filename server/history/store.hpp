#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/history/record.hpp"

namespace server::history {

// What a store answers to a replay.
struct ReplayResult {
  bool available = true;        // false: the store could not be read (the newcomer is told)
  std::vector<Record> records;  // oldest first, checked (history::Check)
  std::size_t skipped = 0;      // malformed or forged records left out
};

// How a store reaches the server.
struct Hooks {
  // Runs a task on the server's I/O thread; every answer and `stored` callback comes through
  // it, one post per answer.
  std::function<void(std::function<void()>)> post;
  // One line for standard error (no line feed), such as "history: cannot write ...". Called
  // on the store's own thread (or during Close on the caller's): must be thread-safe.
  std::function<void(std::string)> log;
  // The wall clock; the system's when empty. Tests move it.
  std::function<Time()> now;
};

// Totals since the store was made, for metrics. Any thread.
struct Counters {
  std::uint64_t stored = 0;   // records written
  std::uint64_t dropped = 0;  // records not written: too large, store failing or behind
  std::uint64_t skipped = 0;  // records read back malformed or forged
};

// Where rooms keep what was said. Append and Replay are called on the server's I/O thread and
// never wait for a disk or a network; each store does that work on a thread of its own.
//
// Order: a replay sees every record whose Append was called before it (on the same thread),
// and none is lost to a race between the two. The server therefore hands over what a room
// delivered before a member joined before it asks for that member's replay.
class Store {
 public:
  virtual ~Store() = default;

  // Keeps `batch` (records of any rooms, in the order the rooms delivered them). Records that
  // do not fit the limits are dropped and counted. `stored`, when given, is posted once the
  // batch is written (or could not be).
  virtual void Append(std::vector<Record> batch, std::function<void()> stored = {}) = 0;

  // The kept records of `room`, oldest first, within the limits; `done` is posted, never
  // called from within Replay.
  virtual void Replay(std::string room, std::function<void(ReplayResult)> done) = 0;

  // Writes everything appended so far and stops; answers still owed are posted. Blocks (the
  // shutdown path). Append and Replay must not be called after it.
  virtual void Close() = 0;

  virtual Counters Count() const = 0;
};

// The wall clock of `hooks`.
inline Time Now(const Hooks& hooks) {
  if (hooks.now) return hooks.now();
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace server::history
