/*
 * Finds and creates the configuration directory, and holds the path helpers around it. Dir picks a
 * base from the environment, cleans the joined path with cleanPath and hands it to makeDirs, which
 * climbs until it meets an existing directory and then creates the missing ones on the way back.
 * The environment is read afresh on every call of Dir and tilde; nothing is cached.
 */
#include "tlstrust/config_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tlstrust {
namespace {

// An unset variable and an empty one look the same to callers.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

common::Error fsError(std::string_view op, std::string_view path, int err) {
  return common::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, each new directory with mode 0700 (before the umask).
common::Result<void> makeDirs(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fsError("mkdir", path, ENOTDIR));
  }
  const std::size_t slash = path.find_last_of('/');
  // For "/a" the slash is at 0 and the recursion stops, as the root needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved first, because the stat in isDir may overwrite errno.
    const int err = errno;
    // Another process may have made it in the meantime.
    if (!isDir(path)) return std::unexpected(fsError("mkdir", path, err));
  }
  return {};
}

}  // namespace

// "/a//b/../c/" gives "/a/c", "../x" stays as it is, and "a/.." gives ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

common::Result<std::string> Dir() {
  std::string base;
  if (const std::string_view xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    // A relative value is an error; $HOME is not tried instead.
    if (xdg.front() != '/') return common::Fail("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else if (const std::string_view home = env("HOME"); !home.empty()) {
    base = std::string(home) + "/.config";
  } else {
    return common::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  std::string dir = cleanPath(base + "/murmurino");
  if (auto made = makeDirs(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string tilde(std::string_view path) {
  const std::string_view home = env("HOME");
  if (home.empty()) return std::string(path);
  // The slash keeps a home of "/home/u" from matching "/home/u2/x".
  const std::string prefix = std::string(home) + "/";
  if (path.starts_with(prefix)) return "~/" + std::string(path.substr(prefix.size()));
  return std::string(path);
}

}  // namespace tlstrust
