/*
 * Turns the bytes of a WebSocket client into events and builds the frames sent back. Bytes enter
 * one buffer through Prepare and Commit, or Append for both, and start_ and end_ bound the part
 * not yet read. Next takes frames from start_ on: fragments of a data message gather in message_
 * until one has FIN set, while control frames are returned on their own, even between fragments.
 * After an error failed_ stays set and Next gives only the empty kNeedMore event. The outgoing
 * functions keep no state.
 */
#include "server/wire/frame.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "server/config/limits.hpp"

namespace server::wire {
namespace {

// 1004 is reserved, and 1005, 1006 and 1015 are for local use and may not travel in a close frame.
bool validCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

void AppendFrame(std::string& out, Opcode op, std::string_view payload) {
  out += static_cast<char>(0x80 | static_cast<int>(op));
  const std::uint64_t n = payload.size();
  // The length takes the shortest form: 125 is the single byte 125, 300 becomes 126, 0x01, 0x2C,
  // and 65536 becomes 127 and eight bytes, high byte first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out.append(payload);
}

std::string CloseFrame(int code, std::string_view reason) {
  std::string payload;
  if (code != 0) {
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    // A control frame carries at most 125 bytes; cut at a character boundary.
    std::size_t n = std::min<std::size_t>(reason.size(), 123);
    // A byte 10xxxxxx continues a UTF-8 character. With 122 ASCII bytes and a two-byte character,
    // n starts at 123, on the second half, and steps back to 122.
    while (n > 0 && n < reason.size() && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80)
      --n;
    payload.append(reason.substr(0, n));
  }
  std::string out;
  AppendFrame(out, Opcode::kClose, payload);
  return out;
}

std::span<char> FrameReader::Prepare(std::size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
    // Grown for one large frame: given back once that frame is consumed.
    if (buf_.size() > std::max(n, limits::kKeptReadBuffer)) std::string().swap(buf_);
  }
  // Unread bytes move to the front only when the tail is too short. This or the resize below
  // invalidates spans and pointers obtained earlier.
  if (buf_.size() - end_ < n && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return {buf_.data() + end_, n};
}

void FrameReader::Append(std::string_view bytes) {
  const auto space = Prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

Event FrameReader::fail(int code, std::string text) {
  failed_ = true;
  return {Event::Kind::kFail, std::move(text), code};
}

// An incomplete frame leaves start_ alone, so its header is read again on the next call. One read
// may hold several frames: call until kNeedMore.
Event FrameReader::Next() {
  for (;;) {
    if (failed_) return {};
    const std::size_t avail = end_ - start_;
    if (avail < 2) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
    const bool fin = (p[0] & 0x80) != 0;
    const int op = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const bool control = (op & 0x8) != 0;
    if ((p[0] & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA)
      return fail(kCloseProtocolError, "unknown opcode");
    if (!masked) return fail(kCloseProtocolError, "client frames must be masked");
    std::uint64_t len = p[1] & 0x7F;
    // The length markers 126 and 127 also exceed 125, so a control frame never reaches the
    // extended lengths below.
    if (control && (!fin || len > 125)) return fail(kCloseProtocolError, "bad control frame");
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) return {};
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return {};
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
      if ((len >> 63) != 0) return fail(kCloseProtocolError, "bad frame length");
      header = 10;
    }
    if (!control) {
      if (op == 0 && !in_message_) return fail(kCloseProtocolError, "continuation of nothing");
      if (op != 0 && in_message_) return fail(kCloseProtocolError, "message interrupted");
      // message_ never outgrows max_message_, so the subtraction cannot wrap. With a limit of 1000
      // and 700 bytes held, 300 more pass and 301 fail, before the payload has to be buffered.
      if (len > max_message_ - message_.size()) return fail(kCloseTooBig, "message too big");
    }
    header += 4;
    if (avail < header || avail - header < len) return {};
    const unsigned char* mask = p + header - 4;
    const char* data = buf_.data() + start_ + header;
    const auto n = static_cast<std::size_t>(len);
    std::string payload;
    std::string* target = control ? &payload : &message_;
    const std::size_t base = target->size();
    target->resize(base + n);
    char* out = target->data() + base;
    // The mask starts over with each frame, so i counts from this payload's start, not from the
    // message's.
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ mask[i & 3]);
    start_ += header + n;

    if (!control) {
      in_message_ = !fin;
      if (fin) {
        Event e{Event::Kind::kMessage, std::move(message_), 0};
        // A moved-from string has unspecified contents, and the next message is appended to this
        // one.
        message_.clear();
        return e;
      }
      continue;
    }
    if (op == 0x9) return {Event::Kind::kPing, std::move(payload), 0};
    if (op == 0xA) return {Event::Kind::kPong, {}, 0};
    // Close.
    if (payload.empty()) return {Event::Kind::kClose, {}, 0};
    if (payload.size() == 1) return fail(kCloseProtocolError, "bad close frame");
    // Without the unsigned casts a byte such as 0xE8 could turn negative. 0x03, 0xE8 gives 768 +
    // 232 = 1000.
    const int code =
        (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    if (!validCloseCode(code)) return fail(kCloseProtocolError, "bad close code");
    return {Event::Kind::kClose, payload.substr(2), code};
  }
}

std::string AcceptKey(std::string_view client_key) {
  std::string input(client_key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20 digest bytes encode to 28 characters, and EVP_EncodeBlock also writes a terminating NUL
  // that n leaves out.
  unsigned char b64[32];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace server::wire
