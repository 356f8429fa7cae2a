#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

// The texts operators write for history's limits.
namespace server::history {

// A whole number and one unit: "90s", "30m", "12h", "7d". More than zero and at most 100
// years; no blanks, signs or fractions.
common::Result<std::chrono::seconds> ParseDuration(std::string_view text);

// A whole number of bytes, or of KiB, MiB, GiB or TiB: "65536", "512K", "256M", "256MiB",
// "1G" (the unit in either case, "B" optional; powers of 1024). More than zero.
common::Result<std::uint64_t> ParseBytes(std::string_view text);

}  // namespace server::history
