#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What instances of the server tell each other through NATS, and how names become subjects.
namespace server::cluster {

// `s` as one subject token (and KV key part): letters, digits, '_' and '-' stay, every other
// byte becomes "=XX". Dots, wildcards, blanks and non-ASCII can therefore never address
// another room's subject. The empty text is "=".
std::string Token(std::string_view s);

// An instance names itself with 16 lowercase hexadecimal digits, fresh at each start.
bool ValidInstance(std::string_view id);

struct Event {
  enum class Kind : char {
    kJoin = 'J',
    kLeave = 'L',
    kSay = 'M',
    kWho = 'H',     // asks every instance for its members of the room
    kRoster = 'R',  // all of one instance's members of the room, replacing what was known
  };
  Kind kind = Kind::kSay;
  std::string instance;
  std::string alias;                                 // join, leave, say
  bool quiet = false;                                // join
  std::string body;                                  // say
  std::vector<std::pair<std::string, bool>> roster;  // alias, quiet
  // Say: the message's id (the instance is its origin) and time, ms since 1970; serial 0
  // when it came without ("M" rather than "S" on the wire).
  std::uint64_t serial = 0;
  std::int64_t time_ms = 0;
};

std::string Encode(const Event& e);

// None for anything malformed: an unknown kind, a bad instance, an alias the server would
// refuse from a client, a body over `max_body` bytes. The body is made valid UTF-8.
std::optional<Event> Decode(std::string_view payload, std::size_t max_alias_chars,
                            std::size_t max_body);

// Room members' KV entries: the key of (room, alias) and the value an instance stores there.
std::string AliasKey(std::string_view room, std::string_view alias);
std::string ClaimValue(std::string_view instance, bool quiet, std::string_view alias);
struct Claim {
  std::string instance;
  bool quiet = false;
  std::string alias;
};
// A claim value read back; none when malformed or when it does not belong under `key`.
std::optional<Claim> ParseClaim(std::string_view key, std::string_view value, std::string_view room,
                                std::size_t max_alias_chars);

}  // namespace server::cluster
