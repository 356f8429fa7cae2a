/*
 * Reads the process's own CPU time, memory, start time and descriptor figures from /proc and
 * system calls. ReadProcessStats loads the stat line, has ParseProcStat pick the raw ticks and
 * pages out of it, and converts them to seconds and bytes. Without a usable stat line there is no
 * result at all.
 */
#include "server/ops/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace server::ops {
namespace {

std::optional<std::uint64_t> parseU64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reads to the end of the stream, because files under /proc report a size of 0.
  text << in.rdbuf();
  return std::move(text).str();
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<std::size_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The test keeps the unsigned count from wrapping when nothing was listed.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  // The process name may itself hold spaces and parentheses, so the last ")" ends it: "7 (a) b) S
  // 1" leaves " S 1".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields after the name, numbered as proc(5) does: 3 is the state.
  ProcStat st;
  int field = 3;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    std::uint64_t* into = nullptr;
    switch (field) {
      case 14:
        into = &st.utime_ticks;
        break;
      case 15:
        into = &st.stime_ticks;
        break;
      case 22:
        into = &st.start_ticks;
        break;
      case 23:
        into = &st.vsize_bytes;
        break;
      case 24:
        into = &st.rss_pages;
        break;
      default:
        break;
    }
    // Only the wanted fields must be unsigned numbers; others, which may be letters or negative,
    // are passed over unparsed.
    if (into != nullptr) {
      const auto v = parseU64(token);
      if (!v) return std::nullopt;
      *into = *v;
    }
    // Field 24 is the last one needed; a line that ends before it gives no result.
    if (++field > 24) return st;
  }
  return std::nullopt;
}

std::optional<ProcessStats> ReadProcessStats() {
  const auto stat_text = slurp("/proc/self/stat");
  if (!stat_text) return std::nullopt;
  const auto st = ParseProcStat(*stat_text);
  if (!st) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;

  ProcessStats out;
  const auto tick_seconds = static_cast<double>(ticks);
  // At 100 ticks per second, 250 ticks make 2.5 seconds.
  out.cpu_seconds = static_cast<double>(st->utime_ticks + st->stime_ticks) / tick_seconds;
  out.resident_bytes = static_cast<double>(st->rss_pages) * static_cast<double>(page);
  out.virtual_bytes = static_cast<double>(st->vsize_bytes);
  // The start is counted in ticks since boot. The boot clock gives the time since boot without
  // /proc/stat, which a hardened service (ProcSubset=pid) cannot read.
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    const auto seconds = [](const timespec& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    // Wall time less time since boot is the moment of boot: 1000 - 400 + 5000 ticks / 100 gives
    // 650.
    out.start_time_seconds =
        seconds(real) - seconds(boot) + static_cast<double>(st->start_ticks) / tick_seconds;
  }
  // A failure here or in the limit below leaves that figure at its default and keeps the others.
  if (const auto fds = countOpenFds()) out.open_fds = static_cast<double>(*fds);
  rlimit lim{};
  // An unlimited count is reported as 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    out.max_fds = lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(lim.rlim_cur);
  return out;
}

}  // namespace server::ops
