#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tui/text_area.hpp"

namespace tui {
namespace {

// Rows by line widths at an inner width of 5, counted up to 5 rows and exactly below that.
TEST(TextAreaLineRows, CountsLinesUpToTheMost) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "ab\n";
  const std::string longFirst = std::string(100, 'x') + "\ny";
  struct Case {
    std::string text;
    std::int64_t upTo5;  // 6: more than 5
    std::int64_t all;
  };
  const Case cases[] = {
      {"", 1, 1},
      {"abcd", 1, 1},
      {"abcde", 2, 2},
      {"日本\n\nabc", 3, 3},
      {"a\nb\nc\nd\ne", 5, 5},
      {"a\nb\nc\nd\ne\n", 6, 6},
      {"abcdefghi\nklmnopqrs\n", 5, 5},
      {"abcdefghi\nklmnopqrs\nu", 5, 5},
      {"abcdefghij\nklmnopqrst\n", 6, 7},  // a full row takes one more
      {"abcdefghijklmnopqrst\nu\n", 6, 7},
      {many, 6, 1001},
      {longFirst, 6, 22},
      {std::string(1000, 'x'), 201, 201},  // no line feed: nothing to count
  };
  for (const Case& c : cases) {
    auto area = std::make_shared<TextArea>();
    area->SetBorder(true);
    area->SetRect({0, 0, 7, 4});
    area->SetText(c.text);
    const std::int64_t upTo5 = area->LineRows(5);
    if (c.upTo5 > 5) {
      EXPECT_GT(upTo5, 5) << c.text;
    } else {
      EXPECT_EQ(upTo5, c.upTo5) << c.text;
    }
    EXPECT_EQ(area->LineRows(1 << 20), c.all) << c.text;
  }
}

}  // namespace
}  // namespace tui
