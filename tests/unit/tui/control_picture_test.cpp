/*
 * Follows single clusters through each path that can display them and demands the same cells from
 * all. Each case is split into shown pieces, put into a frame and wrapped as a line, and the
 * pieces' total width is the yardstick for the rest. A second test sweeps the first 256 code
 * points to pin down which of them get a picture.
 */
#include "tui/control_picture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/frame.hpp"
#include "tui/width.hpp"
#include "tui/wrap.hpp"

namespace tui {
namespace {

// Every place that shows a cluster agrees on its cells: the pieces, the width the input box
// counts (ShownWidth), what a frame puts and what a wrapped line holds.
TEST(ControlPicture, OneCluster) {
  // Each mark is 2 bytes, so this is 32 bytes. The cases below use 30 of them plus a blank, 31
  // bytes, which is still shown, and all 32, which yields no piece and no cell.
  const std::string marks16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "\xCC\x81";
    return s;
  }();
  struct Case {
    const char* name;
    std::string cluster;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"printable", "a", {"a"}},
      {"wide", "日", {"日"}},
      {"escape", "\x1b", {"␛"}},
      {"null", std::string(1, '\0'), {"␀"}},
      {"unit separator", "\x1f", {"␟"}},
      {"delete", "\x7f", {"␡"}},
      {"C1 as UTF-8", "\xC2\x9B", {"\xEF\xBF\xBD"}},
      {"not UTF-8", "\xFF", {"\xEF\xBF\xBD"}},
      {"lone combining mark", "\xCC\x81", {" \xCC\x81"}},
      {"zero width, 31 bytes with its blank", marks16.substr(0, 30), {" " + marks16.substr(0, 30)}},
      {"zero width, too long to show", marks16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grapheme g = NextGrapheme(c.cluster);
    // The cases only make sense if the whole string is a single cluster; otherwise the width
    // g.width would belong to just a part of it.
    ASSERT_EQ(g.text.size(), c.cluster.size()) << "one cluster";
    std::vector<std::string> pieces;
    int cells = 0;
    ForEachShownPiece(c.cluster, g.width, [&](std::string_view piece, int n) {
      pieces.emplace_back(piece);
      cells += n;
    });
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(ShownWidth(c.cluster, g.width), cells);
    Frame f({8, 1});
    EXPECT_EQ(f.Put(0, 0, c.cluster, g.width, {}, f.Bounds()), cells);
    std::string shown;
    for (const std::string& p : pieces) shown += p;
    // The frame is 8 cells wide, so the rest is blanks. A wide character takes 2 cells but appears
    // once in the text, leaving 6 blanks.
    EXPECT_EQ(f.RowText(0), shown + std::string(static_cast<std::size_t>(8 - cells), ' '));
    WrapOptions opt;
    opt.width = 8;
    opt.markup = false;
    std::vector<Row> rows;
    // Wrapping is given the frame's own cluster table, so that the cells compared below refer to
    // the same table.
    WrapLine(c.cluster, {}, {}, opt, rows, &f.Clusters());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), static_cast<std::size_t>(cells));
    for (std::size_t x = 0; x < rows[0].size(); ++x)
      EXPECT_EQ(rows[0][x], f.At(static_cast<int>(x), 0));
  }
}

TEST(ControlPicture, OnlyControlsHavePictures) {
  for (char32_t cp = 0; cp < 0x100; ++cp) {
    // The controls are 0x00 to 0x1F, and 0x7F to 0x9F, which is DEL and the C1 range; 0xA0 is
    // already printable.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    EXPECT_EQ(ControlPicture(cp).empty(), !control) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(ControlPicture(0x07), "␇");
  EXPECT_EQ(ControlPicture(0x0D), "␍");
  EXPECT_TRUE(NeedsPicture("ok\x1b"));
  EXPECT_TRUE(NeedsPicture("\xE6\x97"));  // cut UTF-8
  EXPECT_FALSE(NeedsPicture("日本 e\xCC\x81"));
}

}  // namespace
}  // namespace tui
