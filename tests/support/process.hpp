#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// How a child process is started.
struct Spawn {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // without the program name
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env;
  enum class Stdin { kPipe, kDevNull, kClosed } stdin_mode = Stdin::kPipe;
};

// A running child with its standard input as a pipe and its standard output and error
// collected in the background.
class Process {
 public:
  explicit Process(const Spawn& spawn);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  bool Write(std::string_view data);
  void CloseStdin();
  void Signal(int sig);

  // Waits until `needle` has appeared on standard output (or error); false on time-out.
  bool WaitForOut(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForErr(std::string_view needle, std::chrono::milliseconds timeout);

  // Waits for the end; the exit status, or 128 + signal; none on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Out() const;
  std::string Err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal, or -1 on time-out
  std::string out;
  std::string err;
};

// Runs to the end with `input` on standard input (closed afterwards).
Outcome RunToEnd(const Spawn& spawn, std::string_view input = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

#ifdef MURMURINO_BIN
// The built murmurino binary, for the tests declared with BINARIES (which build it first).
inline std::string MurmurinoPath() {
  return MURMURINO_BIN;
}
#endif

// A fresh, empty directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
