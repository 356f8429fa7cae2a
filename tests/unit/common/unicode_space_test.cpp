#include "common/unicode_space.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  room is full\n", "room is full"},
      {"\t\v\f\r\n x \u0085\u00a0", "x"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"a  b", "a  b"},                    // inner space stays
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff \xff", "\xff \xff"},          // invalid bytes are not white space
      {" \xc2", "\xc2"},                   // a truncated sequence at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(UnicodeSpace, BlankMeansOnlyWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\n\u00a0\u3000"));
  EXPECT_FALSE(IsBlank(" . "));
  EXPECT_FALSE(IsBlank("\xff"));
}

}  // namespace
}  // namespace common
