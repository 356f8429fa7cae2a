#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server::wire {

// Form decoding of one query key or value: "+" is a blank, "%XX" a byte. None for a "%" that
// is not followed by two hexadecimal digits.
std::optional<std::string> FormDecode(std::string_view s);

// What a client asks for in the upgrade request's target "/ws?alias=..&room=..&mode=..".
struct JoinQuery {
  std::string path;   // the target before "?", as sent
  std::string alias;  // decoded bytes, not yet validated
  std::string room;
  bool pipe = false;  // mode=pipe: joins and leaves quietly
};

// Splits and decodes a request target. The first value of a repeated key counts; unknown keys
// are ignored. None when a key or value is badly encoded.
std::optional<JoinQuery> ParseTarget(std::string_view target);

}  // namespace server::wire
