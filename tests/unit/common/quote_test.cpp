#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Quote, EscapesLikeTheQuotedVerb) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"a b", R"("a b")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},                  // not UTF-8
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"zoë 日本 €", R"("zoë 日本 €")"},
      {"\u00a0", R"("\u00a0")"},  // no-break space: not printable
      {"\u200b\u2028", R"("\u200b\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},  // format character above U+FFFF
      {"\U0001f600", "\"\U0001f600\""},   // emoji is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common
