/*
 * Runs queued closures one after another on its own thread. Push and PushAlways append under the
 * mutex and wake loop(), which takes the front task and runs it with the mutex released, so
 * pushing does not wait for a running task. Stop refuses new work, lets loop() drain the queue
 * until a deadline, then joins.
 */
#include "server/cluster/worker.hpp"

namespace server::cluster {

// The thread may enter loop() before this constructor returns, so thread_ must stay the last
// member declared.
Worker::Worker(Limits limits) : limits_(limits), thread_([this] { loop(); }) {}

Worker::~Worker() {
  Stop(std::chrono::steady_clock::now());
}

bool Worker::Push(std::function<void()> task, std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || tasks_.size() >= limits_.tasks || bytes_ + bytes > limits_.bytes) {
      ++dropped_;
      return false;
    }
    bytes_ += bytes;
    tasks_.push_back({std::move(task), bytes});
  }
  cv_.notify_one();
  return true;
}

void Worker::PushAlways(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back({std::move(task), 0});
  }
  cv_.notify_one();
}

void Worker::Stop(std::chrono::steady_clock::time_point by) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_by_ = by;
    }
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Worker::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Worker::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue after the wait means stopping. The deadline below is checked between tasks;
      // a running one is not interrupted.
      if (tasks_.empty()) return;
      // Stopping with the network unreachable: each task could wait its full time-out.
      if (stopping_ && std::chrono::steady_clock::now() > stop_by_) {
        tasks_.clear();
        bytes_ = 0;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
      bytes_ -= task.bytes;
    }
    task.run();
  }
}

}  // namespace server::cluster
