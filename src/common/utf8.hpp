#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// One step of UTF-8 decoding: the code point at the start of `s` and how many bytes it takes.
// A malformed or truncated sequence decodes as one byte with `valid` false.
struct Decoded {
  char32_t cp;
  std::size_t size;
  bool valid;
};
Decoded DecodeUtf8(std::string_view s);

// The same step, but a malformed sequence spans its maximal ill-formed subpart (at least one
// byte): replacing each such span by one U+FFFD gives what browsers show, the practice the
// Unicode standard recommends.
Decoded DecodeUtf8Subpart(std::string_view s);

// The last code point of `s` (s must not be empty), decoded backwards.
Decoded DecodeLastUtf8(std::string_view s);

// Appends the UTF-8 encoding of `cp`, a Unicode scalar value.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace common
