/*
 * Writes a record as a header line followed by its raw line, and reads it back strictly.
 * DecodeRecord cuts the header apart with field, then converts the numbers with hex16 and decimal;
 * a failure at any step gives none. The room is not in the data, so the caller supplies it.
 */
#include "server/history/record_codec.hpp"

#include <fmt/format.h>

#include <limits>

namespace server::history {
namespace {

// Takes the text up to the next `end` character off `rest`.
std::optional<std::string_view> field(std::string_view& rest, char end) {
  const auto at = rest.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  const auto f = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return f;
}

std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Catches overflow before it happens: with max 255 and n 25, digit 5 gives 250 / 10 = 25 and
    // passes, digit 6 gives 24 and fails.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> hex16(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    n = (n << 4) | d;
  }
  return n;
}

}  // namespace

std::string EncodeRecord(const Record& r) {
  std::string out =
      fmt::format("1 {:016x} {} {}\n", r.id.origin, r.id.serial, r.time.time_since_epoch().count());
  out += r.line;
  return out;
}

std::optional<Record> DecodeRecord(std::string_view data, std::string_view room) {
  std::string_view rest = data;
  const auto version = field(rest, ' ');
  const auto origin = field(rest, ' ');
  const auto serial = field(rest, ' ');
  // Ends at the first newline, so later newlines stay part of the line.
  const auto time = field(rest, '\n');
  if (!version || *version != "1" || !origin || !serial || !time) return std::nullopt;
  const auto o = hex16(*origin);
  const auto s = decimal(*serial, std::numeric_limits<std::uint64_t>::max());
  // Capped at the signed maximum so that the cast below cannot turn negative.
  const auto t =
      decimal(*time, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!o || !s || !t) return std::nullopt;
  return Record{std::string(room), std::string(rest),
                Time(std::chrono::milliseconds(static_cast<std::int64_t>(*t))), MessageId{*o, *s}};
}

// Origin 255 with serial 7 gives 00000000000000ff-7.
std::string MessageIdText(const MessageId& id) {
  return fmt::format("{:016x}-{}", id.origin, id.serial);
}

}  // namespace server::history
