// The mention test on any alias and any body: never a crash, never a match without "@".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/mention.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view alias = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view body =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const ui::Mention mention(alias);
  const bool matched = mention.Matches(body);
  if (matched && body.find('@') == std::string_view::npos) std::abort();
  if (matched && !mention.Valid()) std::abort();
  return 0;
}
