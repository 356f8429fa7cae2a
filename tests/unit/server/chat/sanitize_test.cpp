// What members send is passed on as valid UTF-8, repaired as browsers would show it.
#include "server/chat/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server::chat {
namespace {

TEST(SanitizeUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"z\xC3\xAB \xF0\x9F\x98\x80", "z\xC3\xAB \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xE2\x82", "a" + r},               // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},               // cut short by another character
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate is three errors
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SanitizeUtf8(in), out) << testing::PrintToString(in);
    EXPECT_EQ(ValidUtf8(in), in == out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace server::chat
