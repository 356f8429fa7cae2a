// Terminal input bytes: decoding never fails and yields only valid keys.
#include <cstdint>
#include <cstdlib>

#include "tui/input_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tui::InputParser parser({{"\x1b[@H", tui::KeyEvent::Of(tui::Key::Home)}});
  const auto check = [](const tui::KeyEvent& k) {
    if (k.key == tui::Key::Rune && (k.rune > 0x10FFFF || (k.rune >= 0xD800 && k.rune <= 0xDFFF))) {
      std::abort();
    }
  };
  // The first byte chooses how the rest is split into reads.
  const std::size_t step = 1 + data[0] % 7;
  auto now = tui::InputParser::Clock::time_point{};
  for (std::size_t i = 1; i < size; i += step) {
    const std::size_t n = i + step <= size ? step : size - i;
    parser.Feed(std::string_view(reinterpret_cast<const char*>(data + i), n), now, check);
    now += std::chrono::milliseconds(data[i] % 80);
    parser.Timeout(now, check);
  }
  parser.Timeout(now + tui::InputParser::kEscapeTimeout, check);
  if (parser.Deadline()) std::abort();  // everything was flushed
  return 0;
}
