// Members' text: sanitizing gives valid UTF-8, leaves valid text alone and is idempotent; the
// alias check answers every input, and what it admits is valid UTF-8 without control characters.
#include <cstdint>
#include <cstdlib>

#include "server/chat/alias.hpp"
#include "server/chat/sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = server::chat::SanitizeUtf8(text);
  if (!server::chat::ValidUtf8(clean)) std::abort();
  if (server::chat::SanitizeUtf8(clean) != clean) std::abort();
  if (server::chat::ValidUtf8(text) && clean != text) std::abort();
  if (clean.size() > 3 * text.size()) std::abort();
  for (const std::size_t max : {std::size_t{1}, std::size_t{16}}) {
    if (server::chat::CheckAlias(text, max)) continue;
    if (!server::chat::ValidUtf8(text) || text.empty()) std::abort();
    for (const char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
