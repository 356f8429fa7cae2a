#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/error.hpp"

namespace cli {

// The one-shot signal that the connection's read side has ended, with the error that ended it.
// The error is stored before the signal is given and read only after it was seen.
class DoneSignal {
 public:
  void Give(common::Error error);
  bool Given() const { return given_.load(std::memory_order_acquire); }
  // True when the signal was given within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Only after Given() or WaitFor() returned true.
  const common::Error& Error() const { return error_; }

 private:
  common::Error error_;
  std::atomic<bool> given_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace cli
