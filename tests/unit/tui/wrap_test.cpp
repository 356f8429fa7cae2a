#include "tui/wrap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tui {
namespace {

const Style kBase{};

std::string text(const Row& row, const ClusterTable& clusters) {
  std::string out;
  for (const Cell& c : row) {
    if (!c.IsContinuation()) out += c.Text(clusters);
  }
  return out;
}

std::vector<std::string> wrap(std::string_view line, int width, bool words = true) {
  WrapOptions opt;
  opt.width = width;
  opt.words = words;
  std::vector<Row> rows;
  ClusterTable clusters;
  WrapLine(line, kBase, kBase, opt, rows, &clusters);
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(text(r, clusters));
  return out;
}

using Rows = std::vector<std::string>;

TEST(Wrap, RowsOfALine) {
  struct Case {
    const char* name;
    std::string line;
    int width;
    Rows rows;
  };
  const Case cases[] = {
      {"empty line", "", 5, {""}},
      {"words", "hello world again", 10, {"hello ", "world ", "again"}},
      {"a blank at the edge is the break", "hello world", 5, {"hello", "world"}},
      {"long word broken", "abcdefghijklmno", 10, {"abcdefghij", "klmno"}},
      {"wide clusters", "日本語日本語", 10, {"日本語日本", "語"}},
      {"tab to the next stop", "a\tb", 10, {"a   b"}},
      {"tab split between rows", "abcde\tx", 6, {"abcde ", " x"}},
      {"markup hidden", "[red]ab[-] cd", 3, {"ab ", "cd"}},
      {"escape form", "[red[] x", 10, {"[red] x"}},
      {"control pictures", "a\x01z", 10, {"a\u2401z"}},
      // A carried word that ends in a wide cluster counts its width once.
      {"carried wide cluster", "a 日xy", 4, {"a ", "日xy"}},
      // A carried word and a wide cluster that no longer fit after it: the cluster goes on.
      {"wide cluster after a carried word", " abcd日", 5, {" ", "abcd", "日"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap(c.line, c.width), c.rows) << c.name;
  EXPECT_EQ(wrap("hello world again", 10, false), (Rows{"hello worl", "d again"}));
}

// Laying a line out from any row's start gives the rows the layout from the line's start gives:
// what lets the pane draw a few rows of a long line without laying all of it out.
TEST(Wrap, ResumesAtAnyRow) {
  const std::vector<std::string> pieces{
      "word ", "a ", "longerword", " ", "\t", "日本", "[red]", "[-]", "[red[]", "[::b]", "x",
      "\x01", "e\u0301", "👍🏽", "  ", "[", "]", "ab", "[ab[c]",
      // Clusters too long to live in a cell: wide, narrow, zero-width shown and not shown.
      "👨‍👩‍👧‍👦", "e\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301",
      "\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301",
      "\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301"
      "\u0301\u0301"};
  std::mt19937 rng(5);
  for (int n = 0; n < 150; ++n) {
    std::string line;
    const int len = static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) line += pieces[rng() % pieces.size()];
    for (const int width : {1, 3, 7, 20}) {
      for (const bool words : {true, false}) {
        WrapOptions opt;
        opt.width = width;
        opt.words = words;
        std::vector<Row> all;
        std::vector<WrapPos> starts;
        ClusterTable clusters;
        LineWrapper w(line, kBase, opt, LineStart(kBase, opt), &clusters);
        bool more = true;
        while (more) {
          starts.push_back(w.Pos());
          all.emplace_back();
          more = w.NextRow(&all.back());
        }
        // Counting rows without their cells finds the same rows.
        LineWrapper counter(line, kBase, opt, LineStart(kBase, opt));
        for (std::size_t r = 0; r < starts.size(); ++r) {
          const WrapPos& p = counter.Pos();
          ASSERT_EQ(p.markup.at, starts[r].markup.at) << line << " row " << r;
          ASSERT_EQ(p.sub, starts[r].sub) << line << " row " << r;
          ASSERT_EQ(counter.NextRow(nullptr), r + 1 < starts.size()) << line;
        }
        std::vector<Row> once;
        WrapLine(line, kBase, kBase, opt, once, &clusters);
        ASSERT_EQ(once, all) << line;
        for (std::size_t r = 0; r < starts.size(); ++r) {
          LineWrapper from(line, kBase, opt, starts[r], &clusters);
          Row row;
          const bool next = from.NextRow(&row);
          ASSERT_EQ(row, all[r]) << line << " width " << width << " row " << r;
          ASSERT_EQ(next, r + 1 < starts.size()) << line;
        }
      }
    }
  }
}

// Thousands of combining marks on one letter: the cluster is cut at a bounded length, so that
// laying out a row never looks at all of them; the letter keeps the marks that fit.
TEST(Wrap, LongClustersAreCut) {
  std::string line = "e";
  for (int i = 0; i < 5000; ++i) line += "\u0301";
  line += " x";
  const Rows rows = wrap(line, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 3), "e\u0301");
  EXPECT_LE(rows[0].size(), 300u);
  EXPECT_EQ(rows[0].substr(rows[0].size() - 2), " x");
}

}  // namespace
}  // namespace tui
