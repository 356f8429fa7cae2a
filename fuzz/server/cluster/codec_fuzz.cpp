// Payloads from the bus: whatever decodes is an event a client could have caused (aliases the
// server admits, a body of valid UTF-8), and encodes to what decodes to the same event.
#include <cstdint>
#include <cstdlib>

#include "server/chat/alias.hpp"
#include "server/chat/sanitize.hpp"
#include "server/cluster/codec.hpp"

namespace {

using server::cluster::Event;

constexpr std::size_t kMaxAlias = 12;
constexpr std::size_t kMaxBody = 64;

bool same(const Event& a, const Event& b) {
  return a.kind == b.kind && a.instance == b.instance && a.alias == b.alias && a.quiet == b.quiet &&
         a.body == b.body && a.roster == b.roster && a.serial == b.serial && a.time_ms == b.time_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const auto e = server::cluster::Decode(payload, kMaxAlias, kMaxBody);
  if (!e) return 0;
  if (!server::cluster::ValidInstance(e->instance)) std::abort();
  if (!server::chat::ValidUtf8(e->body)) std::abort();
  const bool has_alias = e->kind == Event::Kind::kJoin || e->kind == Event::Kind::kLeave ||
                         e->kind == Event::Kind::kSay;
  if (has_alias && server::chat::CheckAlias(e->alias, kMaxAlias)) std::abort();
  for (const auto& [alias, quiet] : e->roster)
    if (server::chat::CheckAlias(alias, kMaxAlias)) std::abort();
  // Each ill-formed byte may have become three, so the re-read allows for that growth.
  const auto again = server::cluster::Decode(server::cluster::Encode(*e), kMaxAlias, 3 * kMaxBody);
  if (!again || !same(*e, *again)) std::abort();
  return 0;
}
