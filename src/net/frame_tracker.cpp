/*
 * Tracks the bytes of a WebSocket connection through an HTTP head, then through alternating frame
 * headers and payloads. Input may be split anywhere, because the state, the partial header and the
 * payload count carry over between calls. Feed can rewrite a header byte in place, while Follow
 * leaves its input as it is.
 */
#include "net/frame_tracker.hpp"

#include <type_traits>

namespace net {
namespace {

// Larger heads are not WebSocket upgrades we would accept anyway.
constexpr std::size_t kMaxHead = 64 * 1024;

}  // namespace

template <class Byte>
void FrameTracker::feed(std::span<Byte> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    switch (state_) {
      case State::kPassthrough:
        return;
      case State::kHead:
        headByte(bytes[i]);
        break;
      case State::kHeader: {
        const unsigned char b = headerByte(bytes[i]);
        if constexpr (!std::is_const_v<Byte>) bytes[i] = b;
        break;
      }
      case State::kPayload: {
        const std::uint64_t avail = bytes.size() - i;
        const std::uint64_t take = avail < payload_left_ ? avail : payload_left_;
        payload_left_ -= take;
        // The loop's ++i adds the last step: with 4 payload bytes left, i moves 3 here and then
        // lands on the next header. take is at least 1, since empty frames never enter kPayload.
        i += static_cast<std::size_t>(take) - 1;
        if (payload_left_ == 0) frameDone();
        break;
      }
    }
  }
}

void FrameTracker::Feed(std::span<unsigned char> bytes) {
  feed(bytes);
}
void FrameTracker::Follow(std::span<const unsigned char> bytes) {
  feed(bytes);
}

void FrameTracker::headByte(unsigned char b) {
  head_.push_back(static_cast<char>(b));
  if (head_.size() > kMaxHead) {
    state_ = State::kPassthrough;
    return;
  }
  if (!head_.ends_with("\r\n\r\n")) return;
  // "HTTP/1.1 101 Switching Protocols": only a switch is followed by frames.
  const bool switched =
      head_.size() >= 12 && head_.compare(0, 5, "HTTP/") == 0 && head_.compare(8, 4, " 101") == 0;
  head_.clear();
  head_.shrink_to_fit();
  state_ = switched ? State::kHeader : State::kPassthrough;
}

unsigned char FrameTracker::headerByte(unsigned char b) {
  if (header_size_ == 0) {
    opcode_ = b & 0x0Fu;
    // Keeps the top four bits, so 0x81 becomes 0x82. Continuation frames have opcode 0 and need no
    // change.
    if (opcode_ == 0x1 && text_as_binary_) b = static_cast<unsigned char>((b & 0xF0u) | 0x2u);
    if (opcode_ == 0x8) close_started_ = true;
  }
  header_[header_size_++] = b;
  if (header_size_ == 2) {
    const unsigned len7 = header_[1] & 0x7Fu;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80u) != 0 ? 4 : 0;
    // For a second byte of 0xFE this gives 2 + 2 + 4 = 8 header bytes.
    header_need_ = 2 + ext + mask;
  }
  if (header_size_ < header_need_) return b;
  const unsigned len7 = header_[1] & 0x7Fu;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t{header_[2]} << 8) | header_[3];
  } else if (len7 == 127) {
    len = 0;
    for (std::size_t k = 2; k < 10; ++k) len = (len << 8) | header_[k];
  }
  header_size_ = 0;
  header_need_ = 2;
  payload_left_ = len;
  if (len == 0) {
    frameDone();
  } else {
    state_ = State::kPayload;
  }
  return b;
}

void FrameTracker::frameDone() {
  // Set only once the close frame's payload has passed too, unlike close_started_, which its first
  // byte sets.
  if (opcode_ == 0x8) close_ended_ = true;
  state_ = State::kHeader;
}

}  // namespace net
