#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// What the input task hands to the main thread in one rendezvous: the complete lines that one
// read of standard input finished, each with its line feed, the last one possibly without it at
// the end of input; then, when reading failed, the error's text.
struct Chunk {
  std::string_view bytes;
  std::optional<std::string> error;
  bool end = false;  // nothing follows: end of input or the error
};

// Reads a file descriptor in reads of at most kBufferSize bytes and cuts the input after the
// last line feed of each read. A line longer than the buffer is collected whole. The bytes of a
// chunk stay valid until Next has been called twice more, so the main thread can work on one
// chunk while the input task reads the next.
class InputReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit InputReader(int fd) : fd_(fd) {}
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // The next chunk. An empty chunk is only returned with `end` set.
  Chunk Next();

 private:
  // Chunks alternate between two slots, so writing one never touches the chunk before it.
  struct Slot {
    std::array<char, kBufferSize> buf;
    std::string long_line;  // a line longer than the buffer, with the lines that followed it
  };

  int fd_;
  std::array<Slot, 2> slots_;
  std::size_t next_ = 0;
  // The incomplete line behind the last chunk, in the buffer of that chunk's slot.
  std::size_t tail_off_ = 0;
  std::size_t tail_len_ = 0;
};

// Calls fn(line, terminated) for each line of a chunk's bytes: the bytes up to a line feed, or
// the rest at the end, without their trailing carriage returns. `terminated` tells that
// line.data()[line.size()] is the line feed that ended it.
template <class Fn>
void ForEachLine(std::string_view bytes, Fn&& fn) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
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
