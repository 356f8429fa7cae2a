#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace cli {

// The fatal line: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line feed unless
// the message ends with one.
std::string FatalLine(std::string_view message, std::time_t now);

// Writes the fatal line to standard error and ends the process with status 1 from any thread.
// Pending standard output is flushed; nothing else is cleaned up. When several threads call it,
// the first one's line is the only one written.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace cli
