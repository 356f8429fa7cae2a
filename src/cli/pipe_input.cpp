#include "cli/pipe_input.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cli {

InputReader::InputReader(int fd) : fd_(fd) {
  struct stat st {};
  never_blocks_ = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

bool InputReader::readyNow() {
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // An fd that cannot be polled counts as ready, so the read itself reports the problem.
  return n != 0;
}

InputReader::Step InputReader::Read(bool wait) {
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

  ssize_t n = -1;
  bool have = false;
  if (!wait && !never_blocks_) {
    // One read that fails rather than blocks, where the kernel offers it, saves a poll per
    // read; a steady stream is read in thousands of such reads per second.
    if (try_nowait_) {
      iovec v{buf_.data() + filled_, kBufferSize - filled_};
      do {
        n = ::preadv2(fd_, &v, 1, -1, RWF_NOWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        have = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Step{.pending = true};
      } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ESPIPE) {
        try_nowait_ = false;
      } else {
        have = true;  // a real read error
      }
    }
    if (!have && !readyNow()) return Step{.pending = true};
  }

  while (!have) {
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
