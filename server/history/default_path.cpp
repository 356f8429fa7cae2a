#include "server/history/default_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace server::history {
namespace {

// Makes `dir` and its missing parents; what exists already is left as it is.
common::Result<void> makeDirs(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return common::Fail(fmt::format("cannot create {}: {}", part, std::strerror(errno)));
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return common::Fail(fmt::format("cannot create {}: not a directory", dir));
  return {};
}

}  // namespace

common::Result<std::string> DefaultPath() {
  std::string base;
  // Relative values are to be ignored, as the XDG base directory rules say.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return common::Fail(
        "no place for the history file: set HOME or XDG_STATE_HOME, or give --history-file");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/murmurino-server";
  if (auto r = makeDirs(dir); !r) return std::unexpected(r.error());
  return dir + "/history.db";
}

}  // namespace server::history
