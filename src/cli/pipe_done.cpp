/*
 * Stores an error, then raises a flag to poll or await.
 */
#include "cli/pipe_done.hpp"

#include <utility>

namespace cli {

void DoneSignal::Give(common::Error error) {
  error_ = std::move(error);
  {
    // Without the lock, the store could fall between a waiter's check and its sleep, losing the
    // wake-up.
    std::lock_guard lock(mu_);
    given_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return Given(); });
}

}  // namespace cli
