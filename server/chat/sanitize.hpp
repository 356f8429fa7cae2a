#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace server::chat {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart, as browsers
// decode: strict receivers are never failed by what another member sent.
std::string SanitizeUtf8(std::string_view s);

// Visits the code points of UTF-8 text, U+FFFD for each maximal ill-formed subpart.
template <class F>
void ForEachCodePoint(std::string_view s, F&& f) {
  while (!s.empty()) {
    const common::Decoded d = common::DecodeUtf8Subpart(s);
    f(d.cp);
    s.remove_prefix(d.size);
  }
}

}  // namespace server::chat
