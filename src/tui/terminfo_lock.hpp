#pragma once

#include <mutex>

namespace tui {

// terminfo keeps its current terminal and tparm's result buffer in globals: every use of
// the terminfo library holds this lock.
std::mutex& TerminfoMutex();

}  // namespace tui
