#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace net {

// Follows WebSocket frame boundaries in a byte stream as it passes through, without buffering
// it. The receive side uses it to present text frames to Beast as binary (Beast would fail a text
// message that is not valid UTF-8 with 1007, and our client delivers all data alike); the send
// side uses it to learn when a close frame has left.
class FrameTracker {
 public:
  enum class Start {
    kFrames,    // the stream starts with frames
    kHttpHead,  // an HTTP response head comes first; frames follow only after a 101
  };
  explicit FrameTracker(Start start, bool text_as_binary)
      : state_(start == Start::kHttpHead ? State::kHead : State::kHeader),
        text_as_binary_(text_as_binary) {}

  // Follows `bytes`, which pass in stream order; rewrites the opcode of text frames in place
  // when asked to.
  void Feed(std::span<unsigned char> bytes);
  // Follows bytes that must not change (a tracker that rewrites nothing).
  void Follow(std::span<const unsigned char> bytes);

  // A close frame has been seen to start (receive side) or to end (send side).
  bool CloseStarted() const { return close_started_; }
  bool CloseEnded() const { return close_ended_; }
  // The stream left frame mode: an HTTP head with another status, or a malformed head.
  bool Passthrough() const { return state_ == State::kPassthrough; }

 private:
  enum class State { kHead, kHeader, kPayload, kPassthrough };
  template <class Byte>
  void feed(std::span<Byte> bytes);
  void headByte(unsigned char b);
  // Returns the byte as it must pass on.
  unsigned char headerByte(unsigned char b);
  void frameDone();

  State state_;
  bool text_as_binary_;
  std::string head_;          // the HTTP head seen so far
  unsigned char header_[14];  // the frame header seen so far
  std::size_t header_size_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  unsigned opcode_ = 0;
  bool close_started_ = false;
  bool close_ended_ = false;
};

}  // namespace net
