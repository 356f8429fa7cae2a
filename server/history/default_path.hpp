#pragma once

#include <string>

#include "common/error.hpp"

namespace server::history {

// Where the history database lives unless the operator says otherwise:
// $XDG_STATE_HOME/murmurino-server/history.db, else ~/.local/state/murmurino-server/history.db.
// Makes the directories that are missing, each mode 0700.
common::Result<std::string> DefaultPath();

}  // namespace server::history
