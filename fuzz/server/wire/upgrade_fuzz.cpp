// Request heads from anyone who connects: each is admitted or refused, never crashes, and the
// answer is a well-formed HTTP response; an admitted request asked for /ws.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "server/wire/upgrade.hpp"

namespace {

void checkResponse(const std::string& r, std::string_view status) {
  if (r.rfind("HTTP/1.1 ", 0) != 0 || r.compare(9, status.size(), status) != 0) std::abort();
  const auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  // No header line may carry a bare CR or LF from the request.
  for (std::size_t i = 0; i < end; ++i) {
    if (r[i] == '\r' && r[i + 1] != '\n') std::abort();
    if (r[i] == '\n' && r[i - 1] != '\r') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)server::wire::PlausibleHead(bytes);
  const auto end = server::wire::HeadEnd(bytes);
  if (end && (*end > bytes.size() || bytes.substr(0, *end).find("\n") == std::string_view::npos))
    std::abort();
  const auto head = end ? bytes.substr(0, *end) : bytes;
  const auto upgrade = server::wire::ParseUpgrade(head);
  if (const auto* admit = std::get_if<server::wire::Admit>(&upgrade)) {
    if (admit->query.path != "/ws" || admit->key.empty()) std::abort();
    checkResponse(server::wire::SwitchingResponse(admit->key), "101");
  } else {
    const auto& refuse = std::get<server::wire::Refuse>(upgrade);
    if (refuse.status < 400 || refuse.status > 599 || refuse.text.empty()) std::abort();
    checkResponse(server::wire::RefusalResponse(refuse), std::to_string(refuse.status));
  }
  return 0;
}
