/*
 * One mutex guards the slot and the closed flag; put_ wakes the taker, and taken_ releases the
 * producer once the slot is empty.
 */
#include "cli/pipe_channel.hpp"

#include <utility>

namespace cli {

void ChunkChannel::Put(Chunk chunk) {
  std::unique_lock lock(mu_);
  slot_ = std::move(chunk);
  put_.notify_one();
  taken_.wait(lock, [&] { return !slot_; });
}

void ChunkChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  put_.notify_one();
}

ChunkChannel::Taken ChunkChannel::TryTake(Chunk& out) {
  std::unique_lock lock(mu_);
  return takeLocked(lock, out);
}

ChunkChannel::Taken ChunkChannel::Take(Chunk& out, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return slot_ || closed_; };
  if (deadline) {
    put_.wait_until(lock, *deadline, ready);
  } else {
    put_.wait(lock, ready);
  }
  return takeLocked(lock, out);
}

ChunkChannel::Taken ChunkChannel::takeLocked(std::unique_lock<std::mutex>& lock, Chunk& out) {
  // The slot is checked before closed_, so a chunk still there is delivered ahead of the end.
  if (slot_) {
    out = std::move(*slot_);
    // A moved-from optional stays engaged; without the reset Put would wait forever.
    slot_.reset();
    lock.unlock();
    taken_.notify_one();
    return Taken::kChunk;
  }
  return closed_ ? Taken::kClosed : Taken::kNone;
}

}  // namespace cli
