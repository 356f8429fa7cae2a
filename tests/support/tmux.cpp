/*
 * Runs a program in a tmux server of its own, types into it and reads its screen. The constructor
 * writes a shell script that waits for the file `go`, so the window size, raw log and title are in
 * place before the program starts. After that, tests learn about it through tmux commands and
 * through files in `dir_`, which hold the raw output, standard error, exit status and terminal
 * settings. The waits poll, since neither source announces a change.
 */
#include "support/tmux.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Inside single quotes only the quote itself is special, so it is closed, escaped and reopened:
// it's becomes 'it'\''s'. An empty string becomes '' and so remains an argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A file that does not exist yet reads as empty, so the polling waits can start before it appears.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 50 ms until it holds or `timeout` has passed.
template <class Done>
bool pollUntil(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero time-out checks it once.
  do {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

TmuxPane::TmuxPane(const Options& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "murmurino-tmux-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // A socket of its own keeps this server apart from any other tmux, so kill-server in the
  // destructor ends just this one.
  socket_ = dir_ + "/sock";

  // The pane runs a small script: the program with its environment, standard error to a file,
  // then its exit status to another; the raw terminal output is piped to a log from the start.
  const std::string go = shellQuote(dir_ + "/go");
  std::string script = "while [ ! -e " + go + " ]; do sleep 0.02; done\n";
  script += "stty -g > " + shellQuote(dir_ + "/stty.before") + "\n";
  // Redirects the shell itself, so the program started below inherits it and its errors stay off
  // the screen.
  script += "exec 2>" + shellQuote(dir_ + "/stderr") + "\n";
  // Unsetting comes before exporting, so a name in both lists ends up set. Names go in unquoted
  // and must be valid shell identifiers.
  for (const auto& name : options.unset_env) script += "unset " + name + "\n";
  for (const auto& [k, v] : options.env) script += "export " + k + "=" + shellQuote(v) + "\n";
  if (options.term.empty())
    script += "unset TERM\n";
  else
    script += "export TERM=" + shellQuote(options.term) + "\n";
  std::string cmd;
  // Quoting each argument keeps one with spaces, such as a b, in one piece.
  for (const auto& a : options.argv) cmd += shellQuote(a) + " ";
  script += cmd + "\nst=$?; stty -g > " + shellQuote(dir_ + "/stty.after") + "\n";
  // The status is written under another name and then renamed, so WaitForExit cannot find a
  // half-written file. The sleep keeps the pane and its last screen available after the program
  // ends.
  script += "echo $st > " + shellQuote(dir_ + "/status.tmp") + "; mv " +
            shellQuote(dir_ + "/status.tmp") + " " + shellQuote(dir_ + "/status") + "\n" +
            "sleep 600\n";
  std::ofstream(dir_ + "/run.sh") << script;

  // The empty configuration keeps the user's tmux settings from changing the results.
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(options.width), "-y",
        std::to_string(options.height), "exec sh " + shellQuote(dir_ + "/run.sh")});
  // The status line would take one row from the program, leaving 23 of 24.
  tmux({"set-option", "-g", "status", "off"});
  tmux({"pipe-pane", "-o", "cat >> " + shellQuote(dir_ + "/raw")});
  if (!options.title.empty()) tmux({"select-pane", "-T", options.title});
  // This must stay the last step: it releases the script.
  std::ofstream(dir_ + "/go") << "";
}

TmuxPane::~TmuxPane() {
  tmux({"kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Each argument is quoted, so callers pass them raw. Error messages are discarded, and a command
// that fails to run gives an empty string.
std::string TmuxPane::tmux(const std::vector<std::string>& args) const {
  std::string cmd = "tmux -S " + shellQuote(socket_);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void TmuxPane::SendKeys(const std::string& keys, bool literal) {
  // With -l the text is typed as it stands. Without it tmux looks up key names, so Enter presses
  // that key instead of typing five letters.
  if (literal)
    tmux({"send-keys", "-l", keys});
  else
    tmux({"send-keys", keys});
}

void TmuxPane::Resize(int width, int height) {
  tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxPane::Capture(bool escapes) const {
  // -e keeps colours and attributes as escape sequences, and -N keeps trailing spaces, so column
  // positions can be compared.
  if (escapes) return tmux({"capture-pane", "-p", "-e", "-N"});
  return tmux({"capture-pane", "-p", "-N"});
}

bool TmuxPane::WaitForScreen(const std::string& needle, std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return Capture().find(needle) != std::string::npos; });
}

// Holds all bytes since the start, including sequences whose effect is no longer on the screen
// that Capture() shows.
std::string TmuxPane::RawOutput() const {
  return readFile(dir_ + "/raw");
}

bool TmuxPane::WaitUntilScreen(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return done(Capture()); });
}

bool TmuxPane::WaitUntilRaw(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return done(RawOutput()); });
}

bool TmuxPane::WaitForRaw(const std::string& needle, std::chrono::milliseconds timeout) const {
  return pollUntil(timeout, [&] { return RawOutput().find(needle) != std::string::npos; });
}

std::string TmuxPane::Display(const std::string& format) const {
  std::string out = tmux({"display-message", "-p", format});
  // tmux ends its answer with a newline; without it, callers can compare the value directly.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<int> TmuxPane::WaitForExit(std::chrono::milliseconds timeout) const {
  const std::string status = dir_ + "/status";
  if (!pollUntil(timeout, [&] { return std::filesystem::exists(status); })) return std::nullopt;
  // std::stoi stops at the newline from echo, so "3\n" gives 3.
  return std::stoi(readFile(status));
}

std::string TmuxPane::Stderr() const {
  return readFile(dir_ + "/stderr");
}

// Meaningful after WaitForExit has returned a status, because the script writes stty.after before
// it. An empty `before` is refused, since two missing files would otherwise compare equal.
bool TmuxPane::TermiosRestored() const {
  const std::string before = readFile(dir_ + "/stty.before");
  return !before.empty() && before == readFile(dir_ + "/stty.after");
}

}  // namespace testsupport
