#include "tui/writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "emulator.hpp"
#include "tui/color_map.hpp"

namespace tui {
namespace {

Frame lines(Size size, int first) {
  Frame f(size);
  for (int y = 0; y < size.height; ++y) {
    f.Print(0, y,
            "line " + std::to_string(first + y) + " " +
                std::string(24, static_cast<char>('a' + (first + y) % 26)),
            {}, f.Bounds());
  }
  return f;
}

void expectShows(const testing::Emulator& emu, const Frame& f) {
  for (int y = 0; y < f.Height(); ++y) EXPECT_EQ(emu.Row(y), f.RowText(y)) << "row " << y;
}

TEST(Writer, NothingWrittenWhenNothingChanged) {
  const Capabilities caps = Capabilities::Xterm();
  Frame a = lines({20, 5}, 0);
  a.cursor = std::make_pair(3, 4);
  EXPECT_EQ(Diff(&a, a, caps), "");
}

TEST(Writer, OnlyChangedCellsAreWritten) {
  const Capabilities caps = Capabilities::Xterm();
  const Frame a = lines({40, 10}, 0);
  Frame b = a;
  b.Print(5, 3, "X", {}, b.Bounds());
  const std::string out = Diff(&a, b, caps);
  EXPECT_EQ(out, "\x1b[4;6HX");
  testing::Emulator emu(40, 10);
  ASSERT_TRUE(emu.Feed(Diff(nullptr, a, caps))) << emu.error;
  ASSERT_TRUE(emu.Feed(out)) << emu.error;
  expectShows(emu, b);
}

TEST(Writer, WideClustersAndControls) {
  const Capabilities caps = Capabilities::Xterm();
  Frame f({12, 2});
  f.Print(0, 0, "日本x\x1b[2Jy", {}, f.Bounds());
  f.Print(0, 1,
          "a\xC2\x9B"
          "b\x07",
          {}, f.Bounds());
  EXPECT_EQ(f.RowText(0), "日本x␛[2Jy  ");
  EXPECT_EQ(f.RowText(1),
            "a\xEF\xBF\xBD"
            "b␇        ");
  const std::string out = Diff(nullptr, f, caps);
  testing::Emulator emu(12, 2);
  ASSERT_TRUE(emu.Feed(out)) << emu.error;
  expectShows(emu, f);
  // Overwriting half of a wide cluster blanks the other half.
  Frame g = f;
  g.Put(1, 0, "z", 1, {}, g.Bounds());
  EXPECT_EQ(g.RowText(0), " z本x␛[2Jy  ");
  ASSERT_TRUE(emu.Feed(Diff(&f, g, caps))) << emu.error;
  expectShows(emu, g);
}

// Random frames with random bytes: the output replays to the frame and holds no stray control.
TEST(Writer, RandomFramesReplayExactly) {
  const Capabilities caps = Capabilities::Xterm();
  std::mt19937 rng(3);
  const std::string pieces[] = {"a",        " ",  "日", "é",    "e\xCC\x81", "\x1b", "\x9b",
                                "\xC2\x9B", "\r", "😀",  "\xFF", "🇩🇪",        "\x7f"};
  testing::Emulator emu(16, 6);
  std::optional<Frame> prev;
  for (int round = 0; round < 300; ++round) {
    Frame f = prev ? *prev : Frame({16, 6});
    for (int k = 0; k < 6; ++k) {
      std::string text;
      for (int i = 0; i < 5; ++i) text += pieces[rng() % std::size(pieces)];
      f.Print(static_cast<int>(rng() % 16), static_cast<int>(rng() % 6), text,
              Style{Color::Palette(static_cast<std::uint8_t>(rng() % 16)), {}, {}}, f.Bounds());
    }
    if (rng() % 5 == 0) f.scrolls.push_back({1, 5, static_cast<int>(rng() % 3) - 1});
    ASSERT_TRUE(emu.Feed(Diff(prev ? &*prev : nullptr, f, caps))) << emu.error;
    for (int y = 0; y < 6; ++y)
      ASSERT_EQ(emu.Row(y), f.RowText(y)) << "round " << round << " row " << y;
    prev = f;
  }
}

TEST(Writer, ScrollHintUsesTheScrollRegion) {
  const Capabilities caps = Capabilities::Xterm();
  const Size size{60, 12};
  const Frame a = lines(size, 0);
  Frame b = lines(size, 1);
  const std::string plain = Diff(&a, b, caps);
  for (int x = 0; x < size.width; ++x) b.At(x, 0) = a.At(x, 0);  // outside the region
  b.scrolls.push_back({1, 12, 1});
  const std::string scrolled = Diff(&a, b, caps);
  EXPECT_NE(scrolled.find("\x1b[2;12r"), std::string::npos);
  // The new row's text and a few sequences; rewriting every row costs far more.
  EXPECT_LT(scrolled.size(), 33u + 48u);
  EXPECT_LT(scrolled.size() * 4, plain.size());
  testing::Emulator emu(60, 12);
  ASSERT_TRUE(emu.Feed(Diff(nullptr, a, caps)));
  ASSERT_TRUE(emu.Feed(scrolled)) << emu.error;
  expectShows(emu, b);
  Frame whole = lines(size, 2);
  whole.scrolls.push_back({0, 12, 1});
  const std::string up = Diff(&b, whole, caps);
  EXPECT_NE(up.find("\x1b[1;12r"), std::string::npos) << "each scroll sets its own region";
  ASSERT_TRUE(emu.Feed(up)) << emu.error;
  expectShows(emu, whole);

  // Without a scroll region, line insert/delete does the same.
  Capabilities noRegion = caps;
  noRegion.csr.clear();
  testing::Emulator emu2(60, 12);
  ASSERT_TRUE(emu2.Feed(Diff(nullptr, a, noRegion)));
  Frame c = lines(size, 3);
  c.scrolls.push_back({2, 10, 3});
  Frame expected = c;
  ASSERT_TRUE(emu2.Feed(Diff(&a, c, noRegion))) << emu2.error;
  expectShows(emu2, expected);
}

TEST(Writer, ColoursFollowTheMode) {
  Frame f({4, 1});
  f.Print(0, 0, "x", {Color::Rgb(0x72, 0xe3, 0xa6), {}, Attr::Bold}, f.Bounds());
  f.Print(1, 0, "y", {Color::Palette(8), {}, {}}, f.Bounds());
  struct Case {
    ColorMode mode;
    std::string fg;
  };
  const Case cases[] = {{ColorMode::TrueColor, "\x1b[38;2;114;227;166m"},
                        {ColorMode::Palette256, "\x1b[38;5;79m"},
                        {ColorMode::Ansi16, "\x1b[37m"},
                        {ColorMode::None, ""}};
  for (const Case& c : cases) {
    const std::string out = Diff(nullptr, f, Capabilities::Xterm(c.mode));
    EXPECT_NE(out.find("\x1b[1m"), std::string::npos) << "attributes stay";
    if (!c.fg.empty()) {
      EXPECT_NE(out.find(c.fg), std::string::npos) << static_cast<int>(c.mode);
      EXPECT_NE(out.find("\x1b[90m"), std::string::npos) << "palette 8";
    } else {
      EXPECT_EQ(out.find("8;"), std::string::npos);
      EXPECT_EQ(out.find("\x1b[9"), std::string::npos);
    }
  }
}

TEST(Writer, CursorShownWhereTheFrameAsks) {
  const Capabilities caps = Capabilities::Xterm();
  Frame a({10, 3});
  Frame b = a;
  b.cursor = std::make_pair(2, 1);
  EXPECT_EQ(Diff(&a, b, caps), "\x1b[2;3H" + caps.showCursor);
  EXPECT_EQ(Diff(&b, a, caps), caps.hideCursor);
}

// Frames with tables of their own may give the same id to different clusters: their long cells
// are written again, never taken as unchanged.
TEST(Writer, LongClustersOfAnotherTableAreWrittenAgain) {
  const Capabilities caps = Capabilities::Xterm();
  const std::string a = "e\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
  const std::string b = "o\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
  Frame prev({6, 2});
  prev.Print(0, 0, a + "xy", {}, prev.Bounds());
  prev.Print(0, 1, a, {}, prev.Bounds());
  Frame next({6, 2});
  next.Print(0, 0, b + "xy", {}, next.Bounds());
  next.Print(0, 1, b, {}, next.Bounds());
  ASSERT_EQ(next.At(0, 0), prev.At(0, 0));  // the same bytes: only the tables tell them apart
  testing::Emulator emu(6, 2);
  ASSERT_TRUE(emu.Feed(Diff(nullptr, prev, caps))) << emu.error;
  ASSERT_TRUE(emu.Feed(Diff(&prev, next, caps))) << emu.error;
  expectShows(emu, next);
  EXPECT_EQ(emu.Row(0), b + "xy   ");
  // A copy shares the table: nothing to write.
  const Frame copy = next;
  EXPECT_EQ(Diff(&next, copy, caps), "");
  // A snapshot has a table of its own: the same text, written again.
  const Frame snap = next.Snapshot();
  EXPECT_EQ(snap.RowText(1), next.RowText(1));
  const std::string out = Diff(&next, snap, caps);
  EXPECT_NE(out.find(b), std::string::npos);
  ASSERT_TRUE(emu.Feed(out)) << emu.error;
  expectShows(emu, snap);
}

}  // namespace
}  // namespace tui
