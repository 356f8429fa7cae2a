#pragma once

#include <string_view>

namespace common {

// True for code points with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t cp);

// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 are
// never white space.
std::string_view TrimSpace(std::string_view text);

// True when `text` is empty or holds only Unicode white space.
bool IsBlank(std::string_view text);

}  // namespace common
