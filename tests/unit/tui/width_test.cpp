#include "tui/width.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tui {
namespace {

TEST(Width, ByGraphemeCluster) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"wide CJK", "日本", 4},
      {"fullwidth", "ＡＢ", 4},
      {"emoji", "😀", 2},
      {"combining mark adds nothing", "e\xCC\x81", 1},
      {"lone combining mark", "\xCC\x81", 0},
      {"line feed", "a\nb", 2},
      {"controls", "\x1b\t\r\x7f", 0},
      {"VS16 widens", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},  // heavy black heart + VS16
      {"flag: regional indicator pair", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"ZWJ family is one cluster", "👨\u200d👩\u200d👧", 2},
      {"hangul jamo cluster", "\xE1\x84\x80\xE1\x85\xA1", 2},
      {"invalid byte",
       "a\xFF"
       "b",
       3},
      {"ellipsis", "type a message…", 15},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.name;
}

TEST(Width, ClustersSplitWhereTerminalsDo) {
  std::vector<std::string> got;
  ForEachGrapheme("ae\xCC\x81\r\n🇩🇪x\xFF", [&](const Grapheme& g) { got.emplace_back(g.text); });
  const std::vector<std::string> want{"a", "e\xCC\x81", "\r\n", "🇩🇪", "x", "\xFF"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tui
