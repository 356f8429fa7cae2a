#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tlstrust {

// The configuration directory, $XDG_CONFIG_HOME/murmurino or else $HOME/.config/murmurino,
// created with every missing parent (mode 0700) when it does not exist yet. An existing
// directory keeps its mode.
common::Result<std::string> Dir();

// `path` with the home directory shown as "~/", for texts meant for the user only.
std::string tilde(std::string_view path);

// `path` cleaned lexically: no repeated or trailing slashes, no "." elements, ".." resolved
// against the element before it.
std::string cleanPath(std::string_view path);

}  // namespace tlstrust
