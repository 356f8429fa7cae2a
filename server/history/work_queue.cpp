/*
 * Passes records and replay requests from one thread to another through a mutex-guarded vector,
 * which the consumer empties in a single swap, so both kinds of work keep the order they were
 * pushed in.
 */
#include "server/history/work_queue.hpp"

namespace server::history {

bool WorkQueue::Append(std::vector<Record>& batch, std::function<void()>& stored) {
  std::size_t size = 0;
  for (const Record& r : batch) size += static_cast<std::size_t>(Size(r));
  {
    std::lock_guard lock(mu_);
    // Refusing before the moves leaves `batch` and `stored` with the caller, and Offer still needs
    // `stored` to answer. With a limit of 100 and 80 bytes queued, 20 more fit and 21 do not.
    if (stopped_ || bytes_ + size > max_bytes_) return false;
    bytes_ += size;
    items_.push_back(Item{std::move(batch), std::move(stored), {}, {}});
  }
  cv_.notify_one();
  return true;
}

bool WorkQueue::Replay(std::string& room, std::function<void(ReplayResult)>& done) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    items_.push_back(Item{{}, {}, std::move(room), std::move(done)});
  }
  cv_.notify_one();
  return true;
}

bool WorkQueue::Take(std::chrono::steady_clock::time_point until, std::vector<Item>& out) {
  out.clear();
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return stopped_ || !items_.empty(); });
  if (stopped_ && items_.empty()) return false;
  out.swap(items_);
  bytes_ = 0;
  return true;
}

void WorkQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void WorkQueue::Ask(std::string room, std::function<void(ReplayResult)> done, const Hooks& hooks) {
  if (Replay(room, done)) return;
  hooks.post([done = std::move(done)] { done(ReplayResult{false, {}, 0}); });
}

}  // namespace server::history
