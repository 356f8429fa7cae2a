#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tlstrust {

// The value stored for `address` in the known-servers file at `path`: what follows the address
// on the first matching line. Empty when the file does not exist or no line matches.
common::Result<std::string> lookup(std::string_view address, const std::string& path);

// Trust on first use for `address` presenting `fingerprint`:
// - a matching line accepts silently;
// - a line with another value refuses with the changed-identity error;
// - no line: appends "address fingerprint\n" in one write (creating the file with mode 0600),
//   then writes the first-use notice and `warning` to `notices`, and accepts.
// No error means accept. File errors refuse, unchanged.
std::optional<common::Error> checkKnown(std::string_view address, std::string_view fingerprint,
                                        const std::string& path, std::string& notices,
                                        std::string_view warning);

}  // namespace tlstrust
