#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Standard input as pipe mode takes it: reads of at most kBufferSize bytes, each giving the
// complete lines it finished. A line longer than the buffer is collected whole. Memory stays at
// one buffer plus the long line being collected.
class InputReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // What one read gave: complete lines, each with its line feed; at the end of input the last
  // line may lack it. `error` holds the text of a read error, which ends the input too.
  struct Step {
    std::string_view lines;
    bool end = false;
    std::optional<std::string> error;
    bool pending = false;  // nothing to read yet (only when not waiting)
  };

  explicit InputReader(int fd);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // One read. When no input is there it waits, or with `wait` false returns a pending step at
  // once. The lines stay valid until the next call.
  Step Read(bool wait = true);

 private:
  // Whether the read would not block, found out without reading when the kernel cannot say so
  // within the read itself.
  bool readyNow();

  int fd_;
  bool never_blocks_ = false;  // a regular file or block device
  bool try_nowait_ = true;     // the kernel may take a non-blocking flag on one read
  std::array<char, kBufferSize> buf_;
  std::size_t filled_ = 0;    // bytes in buf_
  std::size_t consumed_ = 0;  // of them, handed out by the last step
  std::string long_line_;     // a line longer than the buffer, collected so far
  bool long_out_ = false;     // long_line_ was handed out by the last step
};

// Calls fn(line, terminated) for each line of a step: the bytes up to a line feed, or the rest
// at the end, without their trailing carriage returns. `terminated` tells that
// line.data()[line.size()] is the line feed that ended it.
template <class Fn>
void ForEachLine(std::string_view lines, Fn&& fn) {
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    const char* last = stop;
    while (last > p && last[-1] == '\r') --last;
    fn(std::string_view(p, static_cast<std::size_t>(last - p)), last == lf);
    p = lf != nullptr ? lf + 1 : end;
  }
}

}  // namespace cli
