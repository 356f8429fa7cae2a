#include "tui/text_area_layout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/width.hpp"

namespace tui {
namespace {

using Rows = std::vector<std::tuple<std::size_t, std::size_t, std::int64_t>>;

Rows rowsOf(const TextAreaLayout& l) {
  Rows rows;
  for (const auto& r : l.Rows()) rows.emplace_back(r.start, r.end, r.width);
  return rows;
}

TEST(TextAreaLayout, RowsOfAText) {
  const struct {
    std::string text;
    int width;
    Rows rows;
  } cases[] = {
      {"", 5, {{0, 0, 0}}},
      {"abc", 5, {{0, 3, 3}}},
      {"abcdefgh", 5, {{0, 5, 5}, {5, 8, 3}}},
      // A full last row is followed by an empty one for the cursor.
      {"abcde", 5, {{0, 5, 5}, {5, 5, 0}}},
      {"ab\ncd\n", 5, {{0, 2, 2}, {3, 5, 2}, {6, 6, 0}}},
      // A wide cluster that does not fit starts the next row; a line feed counts nothing.
      {"abcd日", 5, {{0, 4, 4}, {4, 7, 2}}},
      {"e\xCC\x81\xCC\x81x", 3, {{0, 6, 2}}},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 2, {{0, 8, 2}, {8, 12, 1}}},
  };
  for (const auto& c : cases) {
    TextAreaLayout l;
    l.Reset(c.text, c.width);
    EXPECT_EQ(rowsOf(l), c.rows) << c.text;
    EXPECT_EQ(l.TextWidth(), Width(c.text)) << c.text;
  }
}

TEST(TextAreaLayout, CursorRows) {
  TextAreaLayout l;
  l.Reset("abcdefgh\nij", 5);  // rows: abcde | fgh | ij
  const struct { std::size_t at, row; } cases[] = {{0, 0}, {4, 0}, {5, 1}, {8, 1}, {9, 2}, {11, 2}};
  for (const auto& c : cases) EXPECT_EQ(l.RowOf(c.at), c.row) << c.at;
}

// Cluster boundaries of `text`, found as the layout and Width find them.
std::vector<std::size_t> boundaries(std::string_view text) {
  std::vector<std::size_t> at = {0};
  std::size_t i = 0;
  while (i < text.size()) {
    i += text[i] == '\n' ? 1 : NextGrapheme(text.substr(i)).text.size();
    at.push_back(i);
  }
  return at;
}

// Random edits anywhere, and runs of typing at the end, must leave the same rows and width as
// laying out the whole text afresh.
TEST(TextAreaLayout, EditsAgreeWithAFreshLayout) {
  // Pieces that join their neighbours into clusters, or change a cluster's width.
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           " ",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "日",
                                           "\xCC\x81" /* acute */,
                                           "☺",
                                           "\xEF\xB8\x8F" /* VS16 */,
                                           "\xF0\x9F\x87\xAB" /* RI */,
                                           "\xE2\x80\x8D" /* ZWJ */,
                                           "\xF0\x9F\x91\xA9" /* woman */,
                                           "\xFF" /* invalid */,
                                           "xyzxyzxyz"};
  std::mt19937 rng(14);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 60; ++round) {
    const int width = 1 + static_cast<int>(pick(9));
    std::string text;
    TextAreaLayout l;
    l.Reset(text, width);
    for (int step = 0; step < 200; ++step) {
      const std::vector<std::size_t> at = boundaries(text);
      std::size_t from = at[pick(at.size())];
      std::size_t removed = 0;
      std::string inserted;
      switch (pick(4)) {
        case 0: {  // delete a few clusters
          const auto i =
              static_cast<std::size_t>(std::find(at.begin(), at.end(), from) - at.begin());
          const std::size_t j = std::min(at.size() - 1, i + pick(4));
          removed = at[j] - from;
          break;
        }
        case 1:  // type at the end
          from = text.size();
          [[fallthrough]];
        default:
          for (std::size_t n = 1 + pick(3); n > 0; --n) inserted += pieces[pick(pieces.size())];
      }
      text.replace(from, removed, inserted);
      l.Edit(text, from, removed, inserted.size());
      TextAreaLayout fresh;
      fresh.Reset(text, width);
      ASSERT_EQ(rowsOf(l), rowsOf(fresh)) << "round " << round << " step " << step;
      ASSERT_EQ(l.TextWidth(), Width(text)) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace tui
