#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process.hpp"

namespace testsupport {

// A child process on a fresh pseudo-terminal (its controlling terminal, standard input, output
// and error), with everything it writes collected in the background: the real terminal path
// for full-screen tests. Spawn::stdin_mode is ignored.
class PtyProcess {
 public:
  PtyProcess(const Spawn& spawn, int cols = 80, int rows = 24);
  ~PtyProcess();  // kills the child if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const;
  // Types bytes at the terminal.
  bool Write(std::string_view data);
  // Changes the window size (the child gets SIGWINCH).
  void Resize(int cols, int rows);
  void Signal(int sig);

  // Everything the child wrote so far, and waiting for it.
  std::string Output() const;
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout);
  // Forgets the output so far (later waits look only at what comes after).
  void ClearOutput();

  // The terminal's current settings (as the child left them).
  termios Settings() const;

  // Waits for the end; the exit status, or 128 + signal; none on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
