#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each input decoded step by step; a step is written as its code point in hex, "!n" for a
// malformed span of n bytes.
std::string steps(std::string_view s, common::Decoded (*decode)(std::string_view)) {
  std::string out;
  while (!s.empty()) {
    const common::Decoded d = decode(s);
    if (!out.empty()) out += ' ';
    char buf[16];
    if (d.valid)
      std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(d.cp));
    else
      std::snprintf(buf, sizeof buf, "!%zu", d.size);
    out += buf;
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(Utf8, DecodesWellFormedTextAndSpansMalformedSequencesAsUnicodeRecommends) {
  struct Case {
    std::string in;
    std::string subparts;  // DecodeUtf8Subpart
    std::string bytes;     // DecodeUtf8: one byte per malformed step
  };
  const std::vector<Case> cases = {
      {"a\xC3\xAB\xE2\x82\xAC\xF0\x9F\x98\x80", "61 EB 20AC 1F600", "61 EB 20AC 1F600"},
      {"\xF4\x8F\xBF\xBF", "10FFFF", "10FFFF"},
      {"\xFF", "!1", "!1"},
      {"\xC0\xAF", "!1 !1", "!1 !1"},            // overlong, a lead byte that starts nothing
      {"\xE0\x80\x80", "!1 !1 !1", "!1 !1 !1"},  // overlong
      {"\xED\xA0\x80", "!1 !1 !1", "!1 !1 !1"},  // surrogate
      {"\xF4\x90\x80\x80", "!1 !1 !1 !1", "!1 !1 !1 !1"},  // past U+10FFFF
      {"a\xE2\x82", "61 !2", "61 !1 !1"},                  // truncated at the end
      {"\xE2\x82x", "!2 78", "!1 !1 78"},                  // cut short by another character
      {"\xF0\x9F\x98", "!3", "!1 !1 !1"},
      {"\xF0\x9F\x98\xC3\xAB", "!3 EB", "!1 !1 !1 EB"},
      {"\x80\xBF", "!1 !1", "!1 !1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps(c.in, common::DecodeUtf8Subpart), c.subparts) << testing::PrintToString(c.in);
    EXPECT_EQ(steps(c.in, common::DecodeUtf8), c.bytes) << testing::PrintToString(c.in);
  }
  EXPECT_FALSE(common::DecodeUtf8("").valid);
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (const char32_t cp :
       {U'\0', U'a', U'\u00EB', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    common::AppendUtf8(s, cp);
    const auto d = common::DecodeUtf8(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.size, s.size());
    EXPECT_EQ(common::DecodeLastUtf8("x" + s).cp, cp);
  }
}

}  // namespace
