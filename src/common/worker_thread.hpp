#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace common {

// Blocks, in the calling thread and for its lifetime, the signals that end the program or change
// the window (hang-up, interrupt, quit, terminate, window size); threads started meanwhile
// inherit the block.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Starts a background thread that never takes those signals, so that the kernel hands them to
// the main thread, where the terminal's handlers run. A worker parked in a wait that
// ThreadSanitizer cannot see (a future, a futex) would otherwise keep such a signal undelivered
// until the wait ends, possibly never.
template <class Fn>
std::thread WorkerThread(Fn&& fn) {
  const AsyncSignalsBlocked blocked;
  return std::thread(std::forward<Fn>(fn));
}

}  // namespace common
