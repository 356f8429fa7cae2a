#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace opstest {

// A program on PATH, or in /usr/sbin or /usr/bin; empty when it is not installed.
inline std::string FindProgram(std::string_view name) {
  std::string dirs = "/usr/sbin:/usr/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (!rest.substr(0, colon).empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace opstest
