#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace server::cluster {

// A thread that runs tasks in the order given, from a queue bounded in tasks and in bytes,
// so that whoever hands work to it never waits for what the task waits for.
class Worker {
 public:
  struct Limits {
    std::size_t tasks;
    std::size_t bytes;
  };

  explicit Worker(Limits limits);
  ~Worker();  // stops at once
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False when the queue is full: the task is dropped (and counted). `bytes` is what the
  // task holds.
  bool Push(std::function<void()> task, std::size_t bytes = 0);
  // Queued whatever the limits: for the few tasks whose loss would break more than they cost.
  void PushAlways(std::function<void()> task);
  // Runs what is queued until `by`, drops the rest, and ends the thread.
  void Stop(std::chrono::steady_clock::time_point by);

  std::uint64_t Dropped() const;

 private:
  struct Task {
    std::function<void()> run;
    std::size_t bytes;
  };
  void loop();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_{};
  std::thread thread_;
};

}  // namespace server::cluster
