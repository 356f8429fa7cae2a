#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/history/store.hpp"

namespace server::history {

// Work handed from the I/O thread to a store's thread: appends and replays, in the order asked.
// The I/O thread only ever holds the lock to push; the store's thread takes everything queued at
// once, so work arrives in batches as large as the store is slow.
class WorkQueue {
 public:
  struct Item {
    std::vector<Record> append;
    std::function<void()> stored;
    std::string room;                        // a replay's
    std::function<void(ReplayResult)> done;  // set for a replay
  };

  // Appends beyond `max_bytes` of queued records are refused: a store that cannot keep up
  // loses history, never the server's memory.
  explicit WorkQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // False (and nothing taken) when the queue is full or stopped.
  bool Append(std::vector<Record>& batch, std::function<void()>& stored);
  // False when stopped.
  bool Replay(std::string& room, std::function<void(ReplayResult)>& done);

  // Waits until there is work, Stop was called or `until` has passed, and takes all work
  // queued into `out`. False once stopped with nothing left.
  bool Take(std::chrono::steady_clock::time_point until, std::vector<Item>& out);

  // Refuses further work; what is queued can still be taken.
  void Stop();

  // A store's Append and Replay as the I/O thread sees them. An append that does not fit is
  // counted in `dropped` and still answered; the first such since the store last caught up is
  // told through the hooks' log with the line `behind` makes.
  template <class Behind>
  void Offer(std::vector<Record> batch, std::function<void()> stored, const Hooks& hooks,
             std::atomic<std::uint64_t>& dropped, Behind behind) {
    if (batch.empty() && !stored) return;
    const std::size_t n = batch.size();
    if (Append(batch, stored)) return;
    dropped.fetch_add(n, std::memory_order_relaxed);
    if (!behind_.exchange(true) && hooks.log) hooks.log(behind());
    if (stored) hooks.post(std::move(stored));
  }
  // A replay refused (the store is stopping) is answered as unavailable.
  void Ask(std::string room, std::function<void(ReplayResult)> done, const Hooks& hooks);
  // The store has written what it was given: a refusal is worth a line again.
  void CaughtUp() { behind_.store(false); }

 private:
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
  std::atomic<bool> behind_{false};  // an append was refused; told once until CaughtUp
};

}  // namespace server::history
