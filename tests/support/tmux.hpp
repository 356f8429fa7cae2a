#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program running in a real terminal: a pane of a private tmux server, with its raw output
// logged, so tests can type, read the screen as a user sees it, and inspect the bytes written.
class TmuxPane {
 public:
  struct Options {
    std::vector<std::string> argv;  // the program and its arguments
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    int width = 80;
    int height = 24;
    std::string term = "tmux-256color";  // empty: TERM unset
    std::string title;                   // the pane's title before the program starts
  };

  explicit TmuxPane(const Options& options);
  ~TmuxPane();  // kills the private server
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // tmux send-keys: key names ("Enter", "C-c", "PPage") or, with literal, text as typed.
  void SendKeys(const std::string& keys, bool literal = false);
  void Resize(int width, int height);

  // The visible screen as plain text, one line per row; with escapes, its colours too.
  std::string Capture(bool escapes = false) const;
  // Waits until the plain screen contains `needle`.
  bool WaitForScreen(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the plain screen.
  bool WaitUntilScreen(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) const;
  // Everything the program wrote to the terminal so far.
  std::string RawOutput() const;
  // Waits until the raw output contains `needle`: it reaches the log a little after the screen.
  bool WaitForRaw(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the raw output.
  bool WaitUntilRaw(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout) const;

  // A tmux format expanded for the pane (tmux display -p), such as "#{pane_title}".
  std::string Display(const std::string& format) const;
  // The pane's title, as the program left it (tmux's #T).
  std::string Title() const { return Display("#{pane_title}"); }

  // The program's exit status once it has ended.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) const;
  // What the program wrote to its standard error (kept apart from the terminal).
  std::string Stderr() const;
  // True when the terminal's settings after the program equal those before it.
  bool TermiosRestored() const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::string dir_;
  std::string socket_;
};

}  // namespace testsupport
