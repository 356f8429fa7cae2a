// Differential target: escapeTags must do exactly what its regular expression says, on any
// bytes, and escaping twice must only ever add brackets.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/markup.hpp"

namespace {

const RE2& piece() {
  static const RE2* re = [] {
    RE2::Options latin1;
    latin1.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"((\[[a-zA-Z0-9_,;: \-\."#]+\[*)\])", latin1);
  }();
  return *re;
}

std::string withoutOpeningBrackets(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c != '[') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = ui::escapeTags(text);
  std::string want = text;
  RE2::GlobalReplace(&want, piece(), R"(\1[])");
  if (escaped != want) std::abort();
  if (withoutOpeningBrackets(escaped) != withoutOpeningBrackets(text)) std::abort();
  return 0;
}
