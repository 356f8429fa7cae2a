/*
 * Turns log events into single lines of key=value text and writes them out. A Field renders its
 * value as it is built, FormatLine joins level, message and fields, and Logger::Log tests the
 * threshold, formats and hands the finished line to its sink, which is standard error unless
 * another was given. Whether a line starts with a time stamp or a syslog priority is settled once,
 * when the logger is made.
 */
#include "server/ops/log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace server::ops {
namespace {

// A value that a logfmt reader takes as one token without quotes.
bool isBare(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Each byte of a non-ASCII character is 0x80 or above, so a single accented letter is enough
    // to have the value quoted.
    if (u <= ' ' || u >= 0x7f || c == '=' || c == '"' || c == '\\') return false;
  }
  return true;
}

// `text` cut to at most `max` bytes at a character boundary, "…" marking a cut.
std::string bounded(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = 0;
  while (keep < text.size()) {
    const auto d = common::DecodeUtf8(text.substr(keep));
    // The mark's three bytes come on top of `max`: "aé" with a max of 2 keeps 1 byte, since "é"
    // would bring it to 3, and gives "a…".
    if (keep + d.size > max) break;
    keep += d.size;
  }
  std::string out(text.substr(0, keep));
  out += "\u2026";
  return out;
}

std::string renderText(std::string_view text) {
  // The length is tested here too, so that an overlong plain word still goes through the cut; it
  // then comes out quoted.
  if (text.size() <= Field::kTextMax && isBare(text)) return std::string(text);
  return common::Quote(bounded(text, Field::kTextMax));
}

// Works byte by byte and keeps the key one token: "a b" becomes "a_b", and a two-byte letter
// becomes "__".
void appendKey(std::string& out, std::string_view key) {
  if (key.empty()) {
    out += '_';
    return;
  }
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    out += ok ? c : '_';
  }
}

int syslogPriority(Level level) {
  switch (level) {
    case Level::kDebug:
      return 7;
    case Level::kInfo:
      return 6;
    case Level::kWarn:
      return 4;
    case Level::kError:
      return 3;
  }
  return 6;
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  // Rounds down, not toward zero, so the milliseconds stay within 0 to 999 even before the epoch:
  // -1 ms gives second -1 and 999 ms.
  const auto secs = floor<seconds>(since);
  const auto ms = duration_cast<milliseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ms);
}

// Standard error, whole lines at a time: one write, retried only for what a signal cut short.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line, as the logger has nowhere else to report it.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

Field::Field(std::string_view key, std::string_view text) : key_(key), value_(renderText(text)) {}

Field::Field(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}

Field::Field(std::string_view key, double value) : key_(key), value_(fmt::format("{}", value)) {}

Field Field::Peer(std::string_view key, std::string_view text) {
  // The Rendered tag picks the constructor that stores the value as it is; the public one would
  // see the quotes and quote the text a second time.
  return Field(Rendered{}, key, common::Quote(bounded(text, kPeerTextMax)));
}

std::string FormatLine(Level level, std::string_view msg, std::span<const Field> fields,
                       std::chrono::system_clock::time_point now, bool journal) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  if (journal) {
    fmt::format_to(std::back_inserter(out), "<{}>", syslogPriority(level));
  } else {
    out += "ts=";
    appendTimestamp(out, now);
    out += ' ';
  }
  out += "level=";
  out += LevelName(level);
  out += " msg=";
  out += common::Quote(bounded(msg, Field::kTextMax));
  for (const Field& f : fields) {
    out += ' ';
    appendKey(out, f.Key());
    out += '=';
    out += f.Value();
  }
  out += '\n';
  return out;
}

bool JournalStreamMatches(std::string_view value, std::uint64_t dev, std::uint64_t ino) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t want_dev = 0;
  std::uint64_t want_ino = 0;
  const auto parse = [](std::string_view s, std::uint64_t& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit without an error, so the end is compared as well:
    // "8:1234" parses, "8:1234x" does not.
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  return parse(value.substr(0, colon), want_dev) && parse(value.substr(colon + 1), want_ino) &&
         want_dev == dev && want_ino == ino;
}

Logger::Logger(Options options)
    : threshold_(options.threshold),
      journal_(options.journal),
      sink_(options.sink ? std::move(options.sink) : Sink(writeStderr)),
      clock_(options.clock ? std::move(options.clock)
                           : Clock([] { return std::chrono::system_clock::now(); })) {}

Logger Logger::ToStderr(Level threshold) {
  bool journal = false;
  // The variable is inherited and outlives a redirection of standard error, so its presence proves
  // nothing until the device and inode agree.
  if (const char* stream = std::getenv("JOURNAL_STREAM")) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0)
      journal = JournalStreamMatches(stream, static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino));
  }
  // The atomic member makes Logger neither copyable nor movable, so it has to be built directly in
  // the return statement.
  return Logger(Options{.threshold = threshold, .journal = journal});
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  // The journal form ignores the time, so the clock is not read for it. No lock is held here: a
  // custom sink or clock must bear calls from several threads at once.
  const std::string line =
      FormatLine(level, msg, std::span<const Field>(fields.begin(), fields.size()),
                 journal_ ? std::chrono::system_clock::time_point{} : clock_(), journal_);
  sink_(line);
}

}  // namespace server::ops
