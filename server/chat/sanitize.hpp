#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server::chat {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart, as browsers
// decode: strict receivers are never failed by what another member sent.
std::string SanitizeUtf8(std::string_view s);

// Visits the code points of well-formed UTF-8 text.
template <class F>
void ForEachCodePoint(std::string_view s, F&& f);

namespace detail {
// Length of the well-formed sequence at the start of `s`, or 0 with `bad` set to the length of
// its maximal ill-formed subpart (at least 1).
std::size_t SequenceLength(std::string_view s, std::size_t& bad);
char32_t DecodeSequence(std::string_view s, std::size_t len);
}  // namespace detail

template <class F>
void ForEachCodePoint(std::string_view s, F&& f) {
  while (!s.empty()) {
    std::size_t bad = 0;
    std::size_t len = detail::SequenceLength(s, bad);
    if (len == 0) {
      f(U'\uFFFD');
      len = bad;
    } else {
      f(detail::DecodeSequence(s, len));
    }
    s.remove_prefix(len);
  }
}

}  // namespace server::chat
