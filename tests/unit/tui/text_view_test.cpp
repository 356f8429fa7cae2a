#include "tui/text_view.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "tui/theme.hpp"
#include "tui/wrap.hpp"
#include "tui/writer.hpp"

namespace tui {
namespace {

struct View {
  std::shared_ptr<TextView> v;
  Frame frame;
  View(int w, int h, bool border = false, const Theme& theme = {})
      : v(std::make_shared<TextView>(theme)), frame(Size{w, h}) {
    v->SetBorder(border);
    v->SetRect({0, 0, w, h});
  }
  std::vector<std::string> Draw() {
    frame.Clear();
    v->Draw(frame);
    std::vector<std::string> rows;
    for (int y = 0; y < frame.Height(); ++y) {
      std::string r = frame.RowText(y);
      while (!r.empty() && r.back() == ' ') r.pop_back();
      rows.push_back(r);
    }
    return rows;
  }
  void Lines(int from, int to) {
    for (int i = from; i < to; ++i) v->Write("line " + std::to_string(i) + "\n");
  }
};

using Rows = std::vector<std::string>;

// A row of a bordered view 20 wide.
std::string boxed(const std::string& text) {
  return "│" + text +
         std::string(static_cast<std::size_t>(18 - static_cast<int>(text.size())), ' ') + "│";
}

TEST(TextView, WrapsAtWordsAndBreaksLongWords) {
  View t(10, 7);
  t.v->Write("hello world again\nabcdefghijklmno\n日本語日本語\n");
  EXPECT_EQ(t.Draw(), (Rows{"hello", "world", "again", "abcdefghij", "klmno", "日本語日本", "語"}));
  View u(10, 3);
  u.v->SetWordWrap(false);
  u.v->Write("hello world again");
  EXPECT_EQ(u.Draw(), (Rows{"hello worl", "d again", ""}));
}

TEST(TextView, FollowsTheNewestLine) {
  View t(20, 4);
  EXPECT_TRUE(t.v->Following());
  t.Lines(0, 10);
  EXPECT_EQ(t.Draw(), (Rows{"line 6", "line 7", "line 8", "line 9"}));
  t.v->Write("partial");
  t.v->Write(" line\n");
  EXPECT_EQ(t.Draw(), (Rows{"line 7", "line 8", "line 9", "partial line"}));
  EXPECT_EQ(t.v->LineCount(), 11u);
}

TEST(TextView, PagesByInnerHeight) {
  View t(20, 7, true);  // inner height 5
  t.Lines(0, 30);
  t.Draw();
  EXPECT_EQ(t.v->InnerHeight(), 5);
  const auto top = [&] { return t.v->TopRow().first; };
  EXPECT_EQ(top(), 25u);
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  EXPECT_FALSE(t.v->Following());
  t.Draw();
  EXPECT_EQ(top(), 20u);
  // New lines land below the visible rows.
  t.Lines(30, 40);
  EXPECT_EQ(t.Draw()[1], boxed("line 20"));
  for (int i = 0; i < 10; ++i) t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  t.Draw();
  EXPECT_EQ(top(), 0u) << "stops at the first line";
  t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  t.Draw();
  EXPECT_EQ(top(), 5u);
  for (int i = 0; i < 10; ++i) t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  t.Draw();
  EXPECT_EQ(top(), 35u) << "stops at the last full page";
  EXPECT_FALSE(t.v->Following()) << "Page Down never turns following on";
  t.Lines(40, 41);
  EXPECT_EQ(t.Draw()[5], boxed("line 39"));
  EXPECT_FALSE(t.v->HandleKey(KeyEvent::Of(Key::Up)));
  t.v->SetFollow(true);
  EXPECT_EQ(t.Draw()[5], boxed("line 40"));
}

TEST(TextView, PagingThroughWrappedRows) {
  View t(8, 3);
  t.v->Write("aaaa bbbb cccc dddd\nx\n");  // 4 rows then 1
  t.Draw();
  EXPECT_EQ(t.v->TopRow(), (std::pair<std::size_t, int>{0, 2}));
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  EXPECT_EQ(t.Draw(), (Rows{"aaaa", "bbbb", "cccc"}));
}

TEST(TextView, MarkupStylesAcrossLines) {
  View t(10, 3);
  t.v->Write("[red]a\nb[-]c\n[red[]\n");
  const Rows rows = t.Draw();
  EXPECT_EQ(rows, (Rows{"a", "bc", "[red]"}));
  EXPECT_EQ(t.frame.At(0, 1).GetStyle().fg, Color::Palette(9));
  EXPECT_EQ(t.frame.At(1, 1).GetStyle().fg, Color());
  t.v->SetMarkup(false);
  EXPECT_EQ(t.Draw(), (Rows{"[red]a", "b[-]c", "[red[]"}));
}

TEST(TextView, BorderAndTitle) {
  Theme theme;
  theme.border = Color::Rgb(0x72, 0xe3, 0xa6);
  theme.title = Color::Rgb(0xf2, 0xb0, 0x4f);
  View t(16, 3, true, theme);
  t.v->SetTitle(" ops · bob ");
  EXPECT_EQ(t.Draw()[0], "┌─ ops · bob ──┐");
  EXPECT_EQ(t.frame.At(0, 0).GetStyle().fg, Color::Rgb(0x72, 0xe3, 0xa6));
  EXPECT_EQ(t.frame.At(4, 0).GetStyle().fg, Color::Rgb(0xf2, 0xb0, 0x4f));
  t.v->SetTitle(" [::b]a-much-longer[::-] title ");
  EXPECT_EQ(t.Draw()[0], "┌ a-much-longe…┐");
  EXPECT_TRUE(Has(t.frame.At(3, 0).GetStyle().attrs, Attr::Bold));
  t.v->SetTitle(" [red[] ");
  EXPECT_EQ(t.Draw()[0], "┌─── [red] ────┐");
}

TEST(TextView, AppendingWhileFollowingRecordsAScroll) {
  View t(20, 10, true);
  t.Lines(0, 20);
  t.Draw();
  t.Lines(20, 21);
  t.frame.Clear();
  t.v->Draw(t.frame);
  ASSERT_EQ(t.frame.scrolls.size(), 1u);
  EXPECT_EQ(t.frame.scrolls[0].top, 1);
  EXPECT_EQ(t.frame.scrolls[0].bottom, 9);
  EXPECT_EQ(t.frame.scrolls[0].lines, 1);
}

TEST(TextView, WritesFromManyThreads) {
  View t(30, 5);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) t.v->Write("some text for the view\n");
    });
  }
  for (int i = 0; i < 50; ++i) t.Draw();
  for (auto& w : writers) w.join();
  EXPECT_EQ(t.v->LineCount(), 8000u);
  EXPECT_EQ(t.Draw()[4], "some text for the view");
}

// A long line is laid out only around the rows drawn, from where its rows begin: page by page,
// up through the whole history and down again, the view shows what laying out every line from
// its start gives.
TEST(TextView, PagesThroughLongLinesAsTheyWrap) {
  const std::vector<std::string> pieces{"word ", "日本",    "\t",         "[red]", "[-]", "[x[] ",
                                        "\x01",  "e\u0301", "longerword", "  ",    "a"};
  std::vector<std::string> lines;
  std::mt19937 rng(3);
  for (int i = 0; i < 12; ++i) {
    std::string line;
    const int len = i % 3 == 0 ? 600 : static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) line += pieces[rng() % pieces.size()];
    lines.push_back(line);
  }
  for (const int width : {7, 12}) {
    View t(width, 6);
    std::vector<std::string> expected;  // every row of the text, trailing blanks cut
    std::vector<std::size_t> firstRow;  // of each line in `expected`
    for (const std::string& line : lines) {
      t.v->Write(line + "\n");
      WrapOptions opt;
      opt.width = width;
      std::vector<Row> rows;
      ClusterTable clusters;
      WrapLine(line, Style{}, Style{}, opt, rows, &clusters);
      firstRow.push_back(expected.size());
      for (const Row& r : rows) {
        std::string text;
        for (const Cell& c : r) text += c.IsContinuation() ? "" : c.Text(clusters);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        expected.push_back(text);
      }
    }
    const auto check = [&](const char* when) {
      const Rows shown = t.Draw();
      const auto [line, row] = t.v->TopRow();
      const std::size_t first = firstRow[line] + static_cast<std::size_t>(row);
      for (std::size_t y = 0; y < shown.size(); ++y) {
        ASSERT_EQ(shown[y], first + y < expected.size() ? expected[first + y] : "")
            << when << ", width " << width << ", top " << line << "/" << row << ", row " << y;
      }
    };
    check("following");
    for (std::size_t page = 0; page * 6 < expected.size() + 6; ++page) {
      t.v->HandleKey(KeyEvent::Of(Key::PgUp));
      check("up");
    }
    EXPECT_EQ(t.v->TopRow(), (std::pair<std::size_t, int>{0, 0}));
    for (std::size_t page = 0; page * 6 < expected.size() + 6; ++page) {
      t.v->HandleKey(KeyEvent::Of(Key::PgDn));
      check("down");
    }
  }
}

TEST(TextView, TextAndClear) {
  View t(10, 2);
  t.v->Write("a\nb");
  EXPECT_EQ(t.v->Text(), "a\nb");
  t.v->Write("\n");
  EXPECT_EQ(t.v->Text(), "a\nb\n");
  t.v->Clear();
  EXPECT_EQ(t.v->LineCount(), 0u);
  EXPECT_EQ(t.Draw(), (Rows{"", ""}));
}

}  // namespace
}  // namespace tui

namespace tui {
namespace {

// Appending while following, frame after frame, through the writer into a terminal: the
// scrolled screen always shows what the frames say, in few bytes per line.
TEST(TextView, AppendedLinesReachTheTerminalByScrolling) {
  const Capabilities caps = Capabilities::Xterm();
  View t(40, 12, true);
  testing::Emulator emu(40, 12);
  t.Lines(0, 30);
  t.Draw();
  ASSERT_TRUE(emu.Feed(Diff(nullptr, t.frame, caps))) << emu.error;
  for (int i = 30; i < 60; ++i) {
    const Frame prev = t.frame;
    t.v->Write("line " + std::to_string(i) +
               (i % 7 == 0 ? " and some more words that wrap\n" : "\n"));
    t.Draw();
    const std::string out = Diff(&prev, t.frame, caps);
    if (i % 7 != 0) {
      EXPECT_LT(out.size(), 60u) << i;
    }
    ASSERT_TRUE(emu.Feed(out)) << emu.error;
    for (int y = 0; y < 12; ++y) ASSERT_EQ(emu.Row(y), t.frame.RowText(y)) << i << " row " << y;
  }
}

// A coloured border needs its colour on both cells of the new row: moves along the row and one
// colour change keep the line within its text plus 64 bytes, in 24-bit colour as in 256.
TEST(TextView, AppendedLineWithColouredBorderStaysWithinBudget) {
  Theme theme;
  theme.border = Color::Rgb(0x72, 0xe3, 0xa6);
  for (const ColorMode mode : {ColorMode::TrueColor, ColorMode::Palette256}) {
    const Capabilities caps = Capabilities::Xterm(mode);
    View t(200, 50, true, theme);
    testing::Emulator emu(200, 50);
    t.Lines(0, 100);
    t.Draw();
    ASSERT_TRUE(emu.Feed(Diff(nullptr, t.frame, caps))) << emu.error;
    for (int i = 0; i < 5; ++i) {
      const Frame prev = t.frame;
      const std::string line = "appended line " + std::to_string(i) + std::string(80, 'x');
      t.v->Write(line + "\n");
      t.Draw();
      const std::string out = Diff(&prev, t.frame, caps);
      EXPECT_LE(out.size(), line.size() + 64) << i;
      ASSERT_TRUE(emu.Feed(out)) << emu.error;
      for (int y = 0; y < 50; ++y) ASSERT_EQ(emu.Row(y), t.frame.RowText(y)) << i << " row " << y;
    }
  }
}

// Rows kept from the last drawing name long clusters by id in the table they were drawn into:
// after something covered them and their clusters were dropped, or in another frame, the ids
// may mean other clusters.
TEST(TextView, KeptRowsWithLongClustersShowTheirOwnClusters) {
  const std::string a = "a\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
  const std::string b = "b\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
  const std::string c = "c\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308";
  View t(6, 2);
  t.v->Write(a + " x\n" + b + " y");
  const Rows rows{a + " x", b + " y"};
  ASSERT_EQ(t.Draw(), rows);
  // Something drawn over the first row, then the frame shown: its cluster is dropped.
  t.frame.Print(0, 0, "popup", {}, t.frame.Bounds());
  t.frame.DropUnusedClusters();
  ASSERT_EQ(t.frame.Clusters().Size(), 1u);
  // The next drawing puts another cluster first, which may take the freed id.
  t.frame.Clear();
  t.frame.Print(0, 1, c, {}, t.frame.Bounds());
  t.v->Draw(t.frame);
  EXPECT_EQ(t.frame.RowText(0), a + " x   ");
  EXPECT_EQ(t.frame.RowText(1), b + " y   ");
  // Another frame, with a table of its own.
  Frame other({6, 2});
  other.Print(0, 0, c, {}, other.Bounds());
  t.v->Draw(other);
  EXPECT_EQ(other.RowText(0), a + " x   ");
  EXPECT_EQ(other.RowText(1), b + " y   ");
}

}  // namespace
}  // namespace tui
