#include "cli/pipe_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cli {

InputReader::Step InputReader::Read() {
  if (consumed_ > 0) {
    std::memmove(buf_.data(), buf_.data() + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    consumed_ = 0;
  }
  if (long_out_) {
    std::string().swap(long_line_);  // do not keep the memory of a long line
    long_out_ = false;
  }
  if (filled_ == kBufferSize) {
    // A full buffer without a line feed: the line is longer than the buffer.
    long_line_.append(buf_.data(), filled_);
    filled_ = 0;
  }

  ssize_t n;
  for (;;) {
    n = ::read(fd_, buf_.data() + filled_, kBufferSize - filled_);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Standard input inherited in non-blocking mode: wait for data rather than fail.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }

  Step step;
  std::size_t complete = 0;
  if (n <= 0) {
    step.end = true;
    if (n < 0) step.error = std::generic_category().message(errno);
    complete = filled_;
  } else {
    const char* fresh = buf_.data() + filled_;
    filled_ += static_cast<std::size_t>(n);
    const void* lf = ::memrchr(fresh, '\n', static_cast<std::size_t>(n));
    if (lf == nullptr) return step;
    complete = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
  }
  consumed_ = complete;
  if (long_line_.empty()) {
    step.lines = std::string_view(buf_.data(), complete);
  } else {
    long_line_.append(buf_.data(), complete);
    step.lines = long_line_;
    long_out_ = true;
  }
  return step;
}

}  // namespace cli
