/*
 * Collects messages under a mutex from whatever thread brings them and hands them on in batches
 * through `post`. Push and Lost schedule a drain unless one is already on its way; drain takes one
 * batch, schedules the next if something is left, and calls the sink after unlocking. Posts hold
 * the shared State weakly, so they can outlive the Inbox and then do nothing.
 */
#include "server/cluster/inbox.hpp"

#include <vector>

namespace server::cluster {
namespace {

// What a queued message costs beyond its bytes: the strings and the queue's node.
constexpr std::size_t kOverhead = 96;

std::size_t cost(const Inbox::Message& m) {
  return kOverhead + m.room_token.size() + m.payload.size();
}

}  // namespace

struct Inbox::State {
  Limits limits;
  Post post;
  Sink sink;
  std::mutex mu;
  std::deque<Message> queue;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool missed = false;  // dropped since the last batch
  bool posted = false;  // a drain is on its way to the I/O thread
};

Inbox::Inbox(Limits limits, Post post, Sink sink) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->post = std::move(post);
  state_->sink = std::move(sink);
}

Inbox::~Inbox() {
  std::lock_guard lock(state_->mu);
  state_->sink = {};
  state_->queue.clear();
}

bool Inbox::Push(Message message) {
  State& s = *state_;
  bool fits = false;
  {
    std::lock_guard lock(s.mu);
    const std::size_t c = cost(message);
    fits = s.queue.size() < s.limits.messages && s.bytes + c <= s.limits.bytes;
    if (fits) {
      s.bytes += c;
      s.queue.push_back(std::move(message));
    } else {
      ++s.dropped;
      s.missed = true;
    }
    // Reached for a dropped message too, since it is the drain that reports the loss.
    if (s.posted) return fits;
    s.posted = true;
  }
  // Outside the lock, as a `post` that ran the drain at once would lock the same mutex again.
  schedule(state_);
  return fits;
}

void Inbox::Lost(std::uint64_t count) {
  if (count == 0) return;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.dropped += count;
    s.missed = true;
    if (s.posted) return;
    s.posted = true;
  }
  schedule(state_);
}

std::uint64_t Inbox::Dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void Inbox::schedule(const std::shared_ptr<State>& state) {
  state->post([weak = std::weak_ptr<State>(state)] {
    if (const auto s = weak.lock()) drain(s);
  });
}

void Inbox::drain(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::vector<Message> batch;
  std::uint64_t missed = 0;
  Sink sink;
  bool more = false;
  {
    std::lock_guard lock(s.mu);
    std::size_t bytes = 0;
    // The first message is taken whatever its size, or it would block the queue for good. With
    // batch_bytes 1000 and two messages of cost 600, each goes in its own batch.
    while (!s.queue.empty() && batch.size() < s.limits.batch &&
           (batch.empty() || bytes + cost(s.queue.front()) <= s.limits.batch_bytes)) {
      const std::size_t c = cost(s.queue.front());
      bytes += c;
      s.bytes -= c;
      batch.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    if (s.missed) missed = s.dropped;
    s.missed = false;
    more = !s.queue.empty();
    s.posted = more;
    // A copy, so the sink can run without the lock and may itself call Push.
    sink = s.sink;
  }
  // The rest waits behind whatever else the I/O thread has to do.
  if (more) schedule(state);
  if (!sink.message) return;  // closed
  for (Message& m : batch) sink.message(m);
  if (missed != 0 && sink.missed) sink.missed(missed);
}

}  // namespace server::cluster
