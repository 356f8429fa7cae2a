#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server::ops {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn" or "error"; none for anything else.
std::optional<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// One key=value pair of a log line. Keys are the program's own words; values are rendered
// when the field is made, so a line's fields may be built from temporaries.
class Field {
 public:
  // The program's own text: bare when it is a plain word, else quoted and escaped.
  Field(std::string_view key, std::string_view text);
  Field(std::string_view key, const char* text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, const std::string& text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view key, T value)
      : key_(key), value_(std::to_string(value)) {}
  Field(std::string_view key, double value);

  // Text a peer chose (an alias, a room, a user agent): always quoted, every control and
  // invisible character escaped, cut to kPeerTextMax bytes with "…" after a cut.
  static Field Peer(std::string_view key, std::string_view text);

  static constexpr std::size_t kPeerTextMax = 96;
  static constexpr std::size_t kTextMax = 1024;

  std::string_view Key() const { return key_; }
  const std::string& Value() const { return value_; }

 private:
  struct Rendered {};
  Field(Rendered, std::string_view key, std::string value) : key_(key), value_(std::move(value)) {}

  std::string_view key_;
  std::string value_;
};

// The line for one event, with its newline: `ts=… level=… msg="…" key=value…`. Under the
// journal, no time stamp (journald keeps its own) and the syslog priority in front ("<6>"),
// which journald takes as the line's level.
std::string FormatLine(Level level, std::string_view msg, std::span<const Field> fields,
                       std::chrono::system_clock::time_point now, bool journal);

// Whether $JOURNAL_STREAM ("device:inode") names the file that standard error is: then the
// program runs under systemd with its output going to the journal.
bool JournalStreamMatches(std::string_view value, std::uint64_t dev, std::uint64_t ino);

// Writes one line per event at or above a threshold. Safe to call from any thread: each line
// leaves in one write, so lines never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    Level threshold = Level::kInfo;
    bool journal = false;
    Sink sink;    // none: standard error
    Clock clock;  // none: the system clock
  };
  explicit Logger(Options options);

  // To standard error, in the journal's form when standard error is the journal's stream.
  static Logger ToStderr(Level threshold);

  bool Enabled(Level level) const { return level >= threshold_.load(std::memory_order_relaxed); }
  void SetThreshold(Level level) { threshold_.store(level, std::memory_order_relaxed); }
  bool Journal() const { return journal_; }

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields);
  }

 private:
  std::atomic<Level> threshold_;
  bool journal_;
  Sink sink_;
  Clock clock_;
};

}  // namespace server::ops
