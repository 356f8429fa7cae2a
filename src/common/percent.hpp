#pragma once

#include <optional>
#include <string_view>

namespace common {

// The byte a percent-escape stands for: `s` starts with "%" and two hexadecimal digits, of
// either case. None otherwise.
std::optional<unsigned char> PercentByte(std::string_view s);

}  // namespace common
