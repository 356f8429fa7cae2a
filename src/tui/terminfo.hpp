#pragma once

#include <string_view>

#include "common/error.hpp"
#include "tui/capabilities.hpp"

namespace tui {

// Loads the terminfo entry `term` (setupterm on `fd`). An empty term is "terminal entry not
// found: term not set"; an unknown one "terminal entry not found".
common::Result<Capabilities> LoadCapabilities(std::string_view term, int fd,
                                              const ColorEnv& env = ColorEnv::FromProcess());

}  // namespace tui
