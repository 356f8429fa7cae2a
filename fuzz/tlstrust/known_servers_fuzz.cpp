// The known-servers reader on arbitrary file content, fed in pieces whose sizes come from the
// input too. Whatever the pieces, the outcome must be that of feeding the whole text at once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tlstrust/known_servers_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t address_len = data[1] % 24;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string_view address = rest.substr(0, address_len);
  const std::string_view text = rest.substr(address.size());

  tlstrust::KnownServersReader whole(address);
  whole.Feed(text);
  whole.Finish();

  tlstrust::KnownServersReader pieces(address);
  for (std::size_t pos = 0; pos < text.size(); pos += piece) pieces.Feed(text.substr(pos, piece));
  pieces.Finish();

  if (whole.status() != pieces.status() || whole.value() != pieces.value()) std::abort();
  // A found value is never empty, holds no line feed and is shorter than the line limit.
  if (whole.status() == tlstrust::KnownServersReader::Status::kFound &&
      (whole.value().empty() || whole.value().find('\n') != std::string::npos ||
       whole.value().size() >= tlstrust::KnownServersReader::kMaxLine)) {
    std::abort();
  }
  return 0;
}
