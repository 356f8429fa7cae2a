#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server::chat {

// Why an alias cannot join, as the short text of a 403, or none when it may.
// Besides empty, ill-formed and overlong aliases this refuses control characters and
// ": " or a final ":", which would let an alias pass for another sender or fake a line
// on clients that split chat lines at the first ": ".
std::optional<std::string> CheckAlias(std::string_view alias, std::size_t max_chars);

}  // namespace server::chat
