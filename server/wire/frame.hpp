#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// WebSocket framing for the server side (RFC 6455). Our own, because Beast's stream fails a
// connection with 1007 on a text frame that is not UTF-8 and cannot be told otherwise, while
// members' messages are taken as bytes.
namespace server::wire {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;

// Appends one unmasked frame with FIN set, as a server sends it.
void AppendFrame(std::string& out, Opcode op, std::string_view payload);
// A close frame; code 0 gives an empty payload. The reason is cut to fit a control frame.
std::string CloseFrame(int code, std::string_view reason);

// One thing read from a client.
struct Event {
  enum class Kind { kNeedMore, kMessage, kPing, kPong, kClose, kFail };
  Kind kind = Kind::kNeedMore;
  std::string payload;  // message bytes, ping data, or close reason / failure text
  int code = 0;         // close code received (0: none), or the code to fail the connection with
};

// Turns the bytes a client sends into whole messages and control frames. After a kFail it
// produces nothing more.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Space for `n` more bytes at the end of the buffer; Commit says how many were filled.
  std::span<char> Prepare(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::string_view bytes);

  Event Next();
  bool HasBuffered() const { return end_ > start_; }

 private:
  Event fail(int code, std::string text);

  std::size_t max_message_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string message_;
  bool in_message_ = false;
  bool failed_ = false;
};

}  // namespace server::wire

namespace server::wire {
// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view client_key);
}  // namespace server::wire
