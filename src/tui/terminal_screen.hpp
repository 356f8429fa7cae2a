#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "tui/capabilities.hpp"
#include "tui/screen.hpp"

namespace tui {

struct TerminalOptions {
  std::optional<std::string> term;   // default: the TERM variable
  int fd = -1;                       // default: /dev/tty, else standard input
  std::optional<ColorEnv> colorEnv;  // default: from the process environment
};

// A screen on the controlling terminal: raw mode, alternate screen, terminfo for TERM.
// Fails with "terminal entry not found" for an unknown TERM and with
// "terminal entry not found: term not set" for an empty one. The terminal is restored by Fini,
// by the destructor, on SIGHUP, SIGINT, SIGQUIT and SIGTERM, and on a crash (SIGABRT, SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, std::terminate); then the signal takes its own action. Those signals
// are best left to the thread that runs the loop: start other threads with
// common::WorkerThread.
common::Result<std::shared_ptr<Screen>> NewTerminalScreen(const TerminalOptions& options = {});

}  // namespace tui

namespace tui {

// Restores the terminal if a terminal screen is up, the way an ending signal does: after a
// frame being written, and with nothing after it. For a path that then ends the process (with
// _exit) from a thread, not from a signal handler.
void EmergencyRestore();

}  // namespace tui
