#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server::ops {

// What /proc/<pid>/stat says about a process, in the kernel's own units.
struct ProcStat {
  std::uint64_t utime_ticks = 0;  // user CPU time, in clock ticks
  std::uint64_t stime_ticks = 0;  // system CPU time, in clock ticks
  std::uint64_t start_ticks = 0;  // start, in clock ticks after boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};
// Parses the one line of /proc/<pid>/stat. The command name (field 2) may hold spaces and
// parentheses, so the fields are counted from its last closing parenthesis.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The standard process figures every Prometheus exporter gives, read when asked.
struct ProcessStats {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // since the epoch
  double open_fds = 0;
  double max_fds = 0;
};
// This process's figures; none when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

}  // namespace server::ops
