#include "cli/pipe_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cli {
namespace {

// One read of at most `size` bytes: the count, 0 at the end, or -errno.
ssize_t readSome(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard input inherited in non-blocking mode: wait for data instead of failing.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return -errno;
  }
}

}  // namespace

Chunk InputReader::Next() {
  Slot& slot = slots_[next_];
  const Slot& prev = slots_[next_ ^ 1];
  next_ ^= 1;
  // The long line of two chunks ago has been dealt with; give its memory back.
  if (slot.long_line.capacity() > 0) std::string().swap(slot.long_line);

  char* const buf = slot.buf.data();
  std::memcpy(buf, prev.buf.data() + tail_off_, tail_len_);
  std::size_t filled = tail_len_;
  tail_off_ = tail_len_ = 0;
  bool is_long = false;
  for (;;) {
    if (filled == kBufferSize) {
      // A full buffer without a line feed: the line is longer than the buffer.
      slot.long_line.append(buf, filled);
      filled = 0;
      is_long = true;
    }
    const ssize_t n = readSome(fd_, buf + filled, kBufferSize - filled);
    if (n <= 0) {
      Chunk chunk;
      chunk.end = true;
      if (n < 0) chunk.error = std::generic_category().message(static_cast<int>(-n));
      if (is_long) {
        slot.long_line.append(buf, filled);
        chunk.bytes = slot.long_line;
      } else {
        chunk.bytes = std::string_view(buf, filled);
      }
      return chunk;
    }
    const char* fresh = buf + filled;
    filled += static_cast<std::size_t>(n);
    const void* lf = ::memrchr(fresh, '\n', static_cast<std::size_t>(n));
    if (lf == nullptr) continue;
    const auto complete = static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
    tail_off_ = complete;
    tail_len_ = filled - complete;
    if (is_long) {
      slot.long_line.append(buf, complete);
      return Chunk{slot.long_line, std::nullopt, false};
    }
    return Chunk{std::string_view(buf, complete), std::nullopt, false};
  }
}

}  // namespace cli
