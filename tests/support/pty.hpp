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

// A fresh pseudo-terminal whose terminal side (the master) is read on a thread of its own, so
// that writes to the program's side never block, and everything written there is kept.
class Pty {
 public:
  explicit Pty(int cols = 80, int rows = 24);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The program's side: its device name, or a descriptor on it for code in this process
  // (opened once, closed with the Pty).
  const std::string& SlaveName() const;
  int Slave();

  // Types bytes at the terminal.
  bool Write(std::string_view data);
  void Resize(int cols, int rows);
  // The terminal's current settings.
  termios Settings() const;

  // Everything written to the program's side so far, and waiting for it.
  std::string Output() const;
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout);
  // Forgets the output so far (later waits look only at what comes after).
  void ClearOutput();
  // Waits until the last descriptor on the program's side is closed and all was read.
  bool WaitForHangUp(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
  Pty pty_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
