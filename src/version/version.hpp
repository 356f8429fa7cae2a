#pragma once

#include <string>
#include <string_view>

namespace version {

// The program's version text: the build-time setting, else the source tree's tag, else "dev".
std::string String();

// The rule behind String, with both inputs given.
std::string Choose(std::string_view setting, std::string_view recorded);

}  // namespace version
