// What a server sends: the frame tracker keeps its place however the bytes are split into
// reads and changes nothing but text opcodes; the visible form of a reason holds no control.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"
#include "net/frame_tracker.hpp"
#include "net/visible.hpp"

namespace {

std::string track(std::string bytes, std::size_t step) {
  net::FrameTracker t(net::FrameTracker::Start::kHttpHead, true);
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const std::size_t n = i + step <= bytes.size() ? step : bytes.size() - i;
    t.Feed({reinterpret_cast<unsigned char*>(bytes.data() + i), n});
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  // Most inputs should reach frame mode: start them with a switch.
  const std::string input = std::string("HTTP/1.1 101 OK\r\n\r\n") +
                            std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = track(input, input.size());
  if (track(input, step) != whole) std::abort();
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto a = static_cast<unsigned char>(input[i]);
    const auto b = static_cast<unsigned char>(whole[i]);
    if (a != b && !((a & 0x0F) == 1 && b == ((a & 0xF0) | 2))) std::abort();
  }

  const std::string shown = net::Visible(std::string_view(input).substr(19));
  for (std::string_view rest = shown; !rest.empty();) {
    const common::Decoded d = common::DecodeUtf8(rest);
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) std::abort();
    rest.remove_prefix(d.size);
  }
  return 0;
}
