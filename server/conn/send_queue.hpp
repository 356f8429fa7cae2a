#pragma once

#include <cstddef>
#include <vector>

#include "server/wire/shared_frame.hpp"

namespace server::conn {

// Everything a connection still has to send, counted in bytes from the moment it is queued
// until its write completed. Holds references to shared frames, never copies. At most one pong
// waits: a newer ping's answer replaces an older one not yet sent.
class SendQueue {
 public:
  explicit SendQueue(std::size_t limit) : limit_(limit) {}

  // A delivery; false when it does not fit within the limit (the peer is too slow). A frame
  // larger than the limit fits only into an empty queue.
  bool Push(wire::SharedFrame frame);
  // Our own control frames and handshake answers: always queued, always counted.
  void PushOwn(wire::SharedFrame frame);
  void SetPong(wire::SharedFrame pong);
  // Drops everything waiting; what is being written stays until it completes.
  void DropWaiting();

  // What to write next, in order (the waiting pong first); counted until Written().
  std::vector<wire::SharedFrame> Take();
  void Written();

  bool Waiting() const { return pong_ != nullptr || !waiting_.empty(); }
  bool Writing() const { return writing_bytes_ > 0; }
  std::size_t Bytes() const { return bytes_; }
  std::size_t Limit() const { return limit_; }
  // Nothing more should be read from the peer: the queue is over its limit, or a pong waits
  // behind a write that has not completed (the peer sends pings faster than it reads).
  bool Backlogged() const { return bytes_ > limit_ || (pong_ != nullptr && Writing()); }

 private:
  std::size_t limit_;
  std::size_t bytes_ = 0;          // waiting and being written
  std::size_t writing_bytes_ = 0;  // of the write in flight
  // A vector, not a deque: an idle connection's queue holds no memory (a deque keeps a block).
  std::vector<wire::SharedFrame> waiting_;
  wire::SharedFrame pong_;
};

}  // namespace server::conn
