#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The items of "a, b,c": blanks around each trimmed, empty ones dropped.
std::vector<std::string> SplitCommaList(std::string_view list);

}  // namespace common
