#include "cli/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "tui/terminal_screen.hpp"

namespace cli {

std::string FatalLine(std::string_view message, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Fatal(std::string_view message) {
  // Two threads may find the same end of the connection at once: one line, from the first.
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    for (;;) ::pause();
  }
  // The line must land on the user's own screen, not on a window about to vanish.
  tui::EmergencyRestore();
  std::fflush(stdout);
  const std::string line = FatalLine(message, std::time(nullptr));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Other threads may still be running: no destructors, no atexit handlers.
  ::_exit(1);
}

}  // namespace cli
