// A SOCKS5 server's replies, played against the client as a dial does: send what it has, read
// at most what it needs. The outcome does not depend on how reads split the bytes, a waiting
// client always needs at least one byte, and what a failure says holds no control character.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"
#include "net/socks5.hpp"

namespace {

using Status = net::Socks5Negotiation::Status;

struct Outcome {
  Status status;
  std::string error;
  std::string sent;
  bool operator==(const Outcome&) const = default;
};

Outcome play(bool user, std::string_view server, std::size_t step) {
  net::Socks5Negotiation n(user ? "chat.example.com" : "::1", 7347,
                           user ? std::optional<std::string>("user") : std::nullopt, "pw");
  Outcome o{Status::kNeedMore, {}, n.TakeOutput()};
  while (!server.empty() && o.status == Status::kNeedMore) {
    const std::size_t need = n.Need();
    if (need == 0) std::abort();
    const std::size_t k = std::min({need, step, server.size()});
    o.status = n.Feed(server.substr(0, k));
    server.remove_prefix(k);
    o.sent += n.TakeOutput();
  }
  o.error = n.Error();
  return o;
}

void checkVisible(std::string_view text) {
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) std::abort();
    text.remove_prefix(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool user = (data[0] & 0x80) != 0;
  const std::size_t step = 1 + data[0] % 7;
  const std::string_view server(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = play(user, server, server.size() + 1);
  if (play(user, server, step) != whole) std::abort();
  if ((whole.status == Status::kFailed) == whole.error.empty()) std::abort();
  checkVisible(whole.error);
  // Bytes fed all at once may only end it the same way or as early data.
  net::Socks5Negotiation eager(user ? "chat.example.com" : "::1", 7347,
                               user ? std::optional<std::string>("user") : std::nullopt, "pw");
  (void)eager.TakeOutput();
  const Status s = eager.Feed(server);
  if (s == Status::kOpen && whole.status != Status::kOpen) std::abort();
  checkVisible(eager.Error());
  return 0;
}
