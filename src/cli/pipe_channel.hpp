#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "cli/pipe_input.hpp"

namespace cli {

// The rendezvous between the input task and the main thread, one chunk at a time: Put returns
// only when the main thread has taken the chunk, so reading follows the pace of the main thread
// and the input task never holds more than the chunk it is reading.
class ChunkChannel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Taken { kChunk, kClosed, kNone };

  // Input task: hands over a chunk and waits until it has been taken.
  void Put(Chunk chunk);
  // Input task: nothing more will come.
  void Close();

  // Main thread: a chunk or the end if one is there now, else kNone.
  Taken TryTake(Chunk& out);
  // Main thread: waits for a chunk or the end, until `deadline` when there is one (then kNone).
  Taken Take(Chunk& out, std::optional<Clock::time_point> deadline);

 private:
  Taken takeLocked(std::unique_lock<std::mutex>& lock, Chunk& out);

  std::mutex mu_;
  std::condition_variable put_;    // a chunk or the end is there
  std::condition_variable taken_;  // the chunk has been taken
  std::optional<Chunk> slot_;
  bool closed_ = false;
};

}  // namespace cli
