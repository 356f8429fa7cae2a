/*
 * Turns events and claims into the text instances exchange, and reads such text back. Encode and
 * Decode mirror each other letter by letter, as do ClaimValue and ParseClaim, so a change to one
 * layout needs both sides. Reading is strict: the first thing out of place yields none, never a
 * half-filled result. Token makes names fit for keys, and ParseClaim rebuilds the key through
 * AliasKey to see that a value lies where it belongs.
 */
#include "server/cluster/codec.hpp"

#include <fmt/format.h>

#include <charconv>

#include "server/chat/alias.hpp"
#include "server/chat/sanitize.hpp"

namespace server::cluster {
namespace {

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Splits off the text before the next line feed; none when there is no line feed.
std::optional<std::string_view> line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const auto head = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return head;
}

// A decimal number without sign or leading zeros.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x" stops from_chars at the x and is refused, as is a
  // value too large for T.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// '=' is itself escaped, so two names never share a token: "a.b" gives "a=2Eb", while "a=2Eb"
// gives "a=3D2Eb". A lone "=" cannot come from any other text.
std::string Token(std::string_view s) {
  if (s.empty()) return "=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, a byte above 127 would otherwise index kHex with a negative number.
    const auto c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      out += ch;
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool ValidInstance(std::string_view id) {
  if (id.size() != 16) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Layout: kind, blank, instance, line feed, then per kind: the alias line (join, leave, say),
// "q" or "v" (join), the body (say, to the end), or one "q"/"v" + alias line per member. A
// stamped say is "S" with a line "<serial> <time>" before the alias.
std::string Encode(const Event& e) {
  std::string out;
  out.reserve(40 + e.alias.size() + e.body.size());
  // Serial 0 means no stamp, so the say goes out as 'M'. Serial 7 at time 1000, with bob saying
  // hi, gives 'S' and the instance, then the lines "7 1000", "bob" and "hi".
  const bool stamped = e.kind == Event::Kind::kSay && e.serial != 0;
  out += stamped ? 'S' : static_cast<char>(e.kind);
  out += ' ';
  out += e.instance;
  out += '\n';
  if (stamped) out += fmt::format("{} {}\n", e.serial, e.time_ms);
  switch (e.kind) {
    case Event::Kind::kJoin:
      out += e.alias;
      out += '\n';
      out += e.quiet ? 'q' : 'v';
      break;
    case Event::Kind::kLeave:
      out += e.alias;
      break;
    case Event::Kind::kSay:
      out += e.alias;
      out += '\n';
      // Last and without an end mark, since the body may hold line feeds itself.
      out += e.body;
      break;
    case Event::Kind::kWho:
      break;
    case Event::Kind::kRoster:
      for (const auto& [alias, quiet] : e.roster) {
        out += quiet ? 'q' : 'v';
        out += alias;
        out += '\n';
      }
      break;
  }
  return out;
}

std::optional<Event> Decode(std::string_view payload, std::size_t max_alias_chars,
                            std::size_t max_body) {
  if (payload.size() < 2 || payload[1] != ' ') return std::nullopt;
  Event e;
  const char kind = payload[0];
  payload.remove_prefix(2);
  const auto instance = line(payload);
  if (!instance || !ValidInstance(*instance)) return std::nullopt;
  e.instance = std::string(*instance);
  auto takeAlias = [&](std::string_view a) {
    if (chat::CheckAlias(a, max_alias_chars)) return false;
    e.alias = std::string(a);
    return true;
  };
  switch (kind) {
    case 'J': {
      e.kind = Event::Kind::kJoin;
      const auto alias = line(payload);
      if (!alias || !takeAlias(*alias) || (payload != "q" && payload != "v")) return std::nullopt;
      e.quiet = payload == "q";
      return e;
    }
    case 'L':
      e.kind = Event::Kind::kLeave;
      if (!takeAlias(payload)) return std::nullopt;
      return e;
    case 'S': {
      const auto stamp = line(payload);
      if (!stamp) return std::nullopt;
      const auto blank = stamp->find(' ');
      if (blank == std::string_view::npos) return std::nullopt;
      const auto serial = decimal<std::uint64_t>(stamp->substr(0, blank));
      const auto time = decimal<std::int64_t>(stamp->substr(blank + 1));
      if (!serial || *serial == 0 || !time) return std::nullopt;
      e.serial = *serial;
      e.time_ms = *time;
    }
      // With the stamp line consumed, what remains has the layout of an 'M'.
      [[fallthrough]];
    case 'M': {
      e.kind = Event::Kind::kSay;
      const auto alias = line(payload);
      // The limit counts the bytes as received, before SanitizeUtf8 sees them.
      if (!alias || !takeAlias(*alias) || payload.size() > max_body) return std::nullopt;
      e.body = chat::SanitizeUtf8(payload);
      return e;
    }
    case 'H':
      e.kind = Event::Kind::kWho;
      if (!payload.empty()) return std::nullopt;
      return e;
    case 'R':
      e.kind = Event::Kind::kRoster;
      // An empty roster is valid and says the instance has no members here. An entry without its
      // line feed, such as one cut short, refuses the whole roster, since a partial one would
      // replace what was known.
      while (!payload.empty()) {
        const auto entry = line(payload);
        if (!entry || entry->empty() || ((*entry)[0] != 'q' && (*entry)[0] != 'v'))
          return std::nullopt;
        const auto alias = entry->substr(1);
        if (chat::CheckAlias(alias, max_alias_chars)) return std::nullopt;
        e.roster.emplace_back(std::string(alias), (*entry)[0] == 'q');
      }
      return e;
    default:
      return std::nullopt;
  }
}

// Token never emits a dot, so the one here parts room from alias: room "a.b" with "c" gives
// "a=2Eb.c", room "a" with "b.c" gives "a.b=2Ec".
std::string AliasKey(std::string_view room, std::string_view alias) {
  return Token(room) + "." + Token(alias);
}

std::string ClaimValue(std::string_view instance, bool quiet, std::string_view alias) {
  std::string v(instance);
  v += quiet ? " q" : " v";
  v += alias;
  return v;
}

std::optional<Claim> ParseClaim(std::string_view key, std::string_view value, std::string_view room,
                                std::size_t max_alias_chars) {
  // 16 digits, a blank, the letter and at least one byte of alias make 19.
  if (value.size() < 19 || value[16] != ' ' || (value[17] != 'q' && value[17] != 'v'))
    return std::nullopt;
  Claim c{std::string(value.substr(0, 16)), value[17] == 'q', std::string(value.substr(18))};
  if (!ValidInstance(c.instance) || chat::CheckAlias(c.alias, max_alias_chars) ||
      AliasKey(room, c.alias) != key)
    return std::nullopt;
  return c;
}

}  // namespace server::cluster
