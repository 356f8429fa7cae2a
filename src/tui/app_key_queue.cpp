/*
 * Packs key events into one byte string and unpacks them front to back, so decode must mirror
 * exactly what Push appends.
 */
#include "tui/app_key_queue.hpp"

#include "common/utf8.hpp"

namespace tui {
namespace {

// Starts a key that is not a plain character; never the first byte of UTF-8.
constexpr char kOther = static_cast<char>(0xFF);

bool plain(const KeyEvent& key) {
  const char32_t r = key.rune;
  // Surrogates have no valid UTF-8 form, so they take the seven-byte form, which keeps the rune's
  // bits.
  return key.key == Key::Rune && key.mods == Mod::None && r >= 0x20 && r <= 0x10FFFF &&
         (r < 0xD800 || r > 0xDFFF);
}

}  // namespace

void KeyQueue::Push(const KeyEvent& key) {
  const char32_t cp = key.rune;
  if (!plain(key)) {
    bytes_ += kOther;
    bytes_ += static_cast<char>(key.key);
    bytes_ += static_cast<char>(key.mods);
    // Low byte first: rune 0x1F600 is stored as 00 F6 01 00.
    for (int shift = 0; shift < 32; shift += 8) bytes_ += static_cast<char>((cp >> shift) & 0xFF);
  } else {
    common::AppendUtf8(bytes_, cp);
  }
}

std::size_t KeyQueue::decode(std::string_view bytes, KeyEvent& key) {
  // Reading bytes[0] needs non-empty input, which ForEach's loop condition ensures.
  if (bytes[0] == kOther && bytes.size() >= 7) {
    key.key = static_cast<Key>(static_cast<unsigned char>(bytes[1]));
    key.mods = static_cast<Mod>(static_cast<unsigned char>(bytes[2]));
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      // Without the unsigned char cast, a signed char 0xF6 would widen to 0xFFFFFFF6 and spoil the
      // higher bytes.
      cp |=
          static_cast<char32_t>(static_cast<unsigned char>(bytes[3 + static_cast<std::size_t>(i)]))
          << (8 * i);
    }
    key.rune = cp;
    return 7;
  }
  const common::Decoded d = common::DecodeUtf8(bytes);
  key = KeyEvent::Char(d.cp);
  return d.size;
}

}  // namespace tui
