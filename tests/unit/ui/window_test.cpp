#include "window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.hpp"

namespace ui {
namespace {

using testing::kAmberColor;
using testing::kGray;
using testing::kMintColor;
using testing::Window;
using tui::Attr;
using tui::Color;
using tui::Key;
using tui::KeyEvent;

tui::Color rgbOf(std::string_view hex) {
  return *tui::Color::Parse(hex);
}

const tui::Style& styleAt(const tui::Frame& f, int x, int y) {
  return f.At(x, y).GetStyle();
}

// Asserts the style of the `n` cells starting at (x, y).
void expectRun(const tui::Frame& f, int x, int y, int n, Color fg, bool bold,
               const std::string& what) {
  for (int i = 0; i < n; ++i) {
    const auto& s = styleAt(f, x + i, y);
    EXPECT_EQ(s.fg, fg) << what << " at column " << x + i;
    EXPECT_EQ(Has(s.attrs, Attr::Bold), bold) << what << " at column " << x + i;
  }
}

// Prints on a thread of its own; returns false when Print did not come back in time.
bool printReturns(UI& ui, std::string line) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  // Detached when it does not come back: it must not outlive what it uses.
  auto shared = std::make_shared<std::string>(std::move(line));
  std::thread t([&ui, done, shared] {
    ui.Print(*shared);
    done->set_value();
  });
  if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

TEST(Window, LayoutTitleBordersAndPlaceholder) {
  Window w;
  w.Start();
  const tui::Frame f = w.Frame();
  EXPECT_EQ(w.InputTop(f), 21);  // an empty box is three rows high

  // The title: blank, room, " · ", alias, blank, centred on the pane's top border, amber.
  const int x = Window::Column(f, 0, " ops \u00b7 bob ");
  ASSERT_GE(x, 0) << f.RowText(0);
  const int right = 80 - (x + 11);
  EXPECT_LE(std::abs(x - right), 1) << "title not centred: " << f.RowText(0);
  expectRun(f, x, 0, 11, kAmberColor, false, "title");

  // Borders: single line for the pane, double for the focused input box, both mint.
  EXPECT_EQ(f.TextAt(0, 0), "\u250c");
  EXPECT_EQ(f.TextAt(0, 20), "\u2514");
  EXPECT_EQ(f.TextAt(0, 21), "\u2554");
  EXPECT_EQ(f.TextAt(79, 23), "\u255d");
  for (const auto& [bx, by] :
       std::vector<std::pair<int, int>>{{0, 0}, {5, 0}, {79, 10}, {0, 21}, {40, 23}}) {
    EXPECT_EQ(styleAt(f, bx, by).fg, kMintColor) << bx << "," << by;
  }

  // The placeholder, gray on the default background.
  EXPECT_EQ(w.Inner(f, 22), "type a message\u2026");
  expectRun(f, 1, 22, 15, kGray, false, "placeholder");
  for (int cx = 0; cx < 80; ++cx) {
    for (int cy = 0; cy < 24; ++cy)
      ASSERT_TRUE(styleAt(f, cx, cy).bg.IsDefault()) << cx << "," << cy;
  }
}

TEST(Window, TitleShowsOutsideTextLiterally) {
  Window w({80, 24}, "[red]x", "[::b]");
  w.Start();
  const tui::Frame f = w.Frame();
  EXPECT_GE(Window::Column(f, 0, " [red]x \u00b7 [::b] "), 0) << f.RowText(0);
}

TEST(Window, AliasThatIsNotUtf8StillOpensAndNeverRings) {
  Window w({80, 24}, "ops", "b\xffob");
  w.Start();
  w.ui().Print("x: @b\xffob");
  w.ui().Print("x: @bob");
  EXPECT_EQ(w.sim().Bells(), 0);
  EXPECT_GE(Window::Row(w.Frame(), "x: @bob"), 0);
}

TEST(Window, WelcomeNoticeAndEarlyLinesInOrder) {
  Window w;
  const std::vector<std::string> welcome = {"murmurino", "[red]room"};
  w.ui().Welcome(welcome);
  w.ui().Notice("* first\n* second");
  // Lines printed before the loop runs wait, with their caller, until it does.
  std::atomic<int> earlyId{0};
  std::thread early([&] {
    earlyId = testsupport::ThisThreadId();
    for (int i = 0; i < 5; ++i) w.ui().Print("early " + std::to_string(i));
  });
  while (earlyId.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(testsupport::WaitUntilThreadSleeps(earlyId, std::chrono::seconds(10)));
  w.Start();
  early.join();

  const tui::Frame f = w.Frame();
  const std::vector<std::string> rows = w.PaneRows(f);
  const std::vector<std::string> want = {
      "   ( (      murmurino",
      "  .____.    [red]room",
      "  |    |]",
      "  \\____/",
      "",
      "* first",
      "* second",
      "early 0",
      "early 1",
      "early 2",
      "early 3",
      "early 4",
      "",
  };
  ASSERT_GE(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], want[i]) << "row " << i;

  // Every text starts in the same column, after the 10-column drawing and two blanks.
  EXPECT_EQ(Window::Column(f, 1, "murmurino"), 13);
  EXPECT_EQ(Window::Column(f, 2, "[red]room"), 13);
  // Steam amber, cup mint, texts gray, the notice gray, what follows the default colour.
  expectRun(f, 4, 1, 1, kAmberColor, false, "steam");
  expectRun(f, 6, 1, 1, kAmberColor, false, "steam");
  expectRun(f, 3, 2, 6, kMintColor, false, "rim");
  expectRun(f, 3, 3, 7, kMintColor, false, "cup and handle");
  expectRun(f, 3, 4, 6, kMintColor, false, "base");
  expectRun(f, 13, 1, 9, kGray, false, "welcome text");
  expectRun(f, 13, 2, 9, kGray, false, "escaped welcome text");
  expectRun(f, 1, 6, 7, kGray, false, "notice row 1");
  expectRun(f, 1, 7, 8, kGray, false, "notice row 2");
  expectRun(f, 1, 8, 7, Color::Default(), false, "received line after the notice");
}

TEST(Window, WelcomeTakesFourTextsAtMost) {
  Window w;
  const std::vector<std::string> six = {"1", "2", "3", "4", "5", "6"};
  w.ui().Welcome(six);
  w.Start();
  const auto rows = w.PaneRows(w.Frame());
  EXPECT_EQ(rows[0], "   ( (      1");
  EXPECT_EQ(rows[1], "  .____.    2");
  EXPECT_EQ(rows[2], "  |    |]   3");
  EXPECT_EQ(rows[3], "  \\____/    4");
  EXPECT_EQ(rows[4], "");
  EXPECT_EQ(rows[5], "");
}

TEST(Window, ReceivedLines) {
  struct Case {
    std::string received;
    std::string shown;
    int bells;
  };
  const std::vector<Case> cases = {
      {"alice joined", "alice joined", 0},
      {"@bob without a sender", "@bob without a sender", 0},
      {"alice:hi", "alice:hi", 0},
      {"a: b: c", "09:05 a: b: c", 0},
      {": body", "09:05 : body", 0},
      {"note: @bob hi", "09:05 note: @bob hi", 1},
      {"[red]x: [red]hello[-]", "09:05 [red]x: [red]hello[-]", 0},
      {"carol: hi @Bob!", "09:05 carol: hi @Bob!", 1},
      {"carol: @bobby", "09:05 carol: @bobby", 0},
      {"@bob: hi", "09:05 @bob: hi", 0},  // the sender is not looked at
  };
  Window w;
  w.Start();
  int bells = 0;
  for (const auto& c : cases) {
    w.ui().Print(c.received);
    bells += c.bells;
    const auto rows = w.PaneRows(w.Frame());
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.shown), rows.end()) << c.received;
    EXPECT_EQ(w.sim().Bells(), bells) << c.received;
  }
}

TEST(Window, ColoursOfAChatLine) {
  Window w;
  w.Start();
  w.ui().Print("alice joined");
  w.ui().Print("note: @bob hi\nsecond row");
  w.ui().Print("alice: plain");
  w.ui().Print(": empty sender");
  const tui::Frame f = w.Frame();

  expectRun(f, 1, 1, 12, Color::Default(), false, "server notice");

  const int y = Window::Row(f, "note: @bob hi");
  ASSERT_EQ(y, 2);
  expectRun(f, 1, y, 5, kGray, false, "time stamp");
  expectRun(f, 7, y, 4, rgbOf(aliasColor("note")), false, "sender");
  expectRun(f, 11, y, 2, Color::Default(), false, "separator");
  expectRun(f, 13, y, 7, kAmberColor, true, "mentioning body");
  EXPECT_EQ(w.Inner(f, y + 1), "second row");
  expectRun(f, 1, y + 1, 10, kAmberColor, true, "second row of the body");

  expectRun(f, 7, 4, 5, rgbOf("#7fb3d5"), false, "alice");
  expectRun(f, 12, 4, 7, Color::Default(), false, "plain body");
  EXPECT_EQ(w.Inner(f, 5), "09:05 : empty sender");
  expectRun(f, 7, 5, 14, Color::Default(), false, "after an empty sender");
}

TEST(Window, EnterSendsAndShowsTheOwnLine) {
  Window w;
  w.Start();
  w.Type("  hi  ");
  w.Key(KeyEvent::Of(Key::Enter));
  w.Type("[red]");
  w.Key(KeyEvent::Of(Key::Enter));
  w.Type("@bob look");
  w.Key(KeyEvent::Of(Key::Enter, tui::Mod::Alt));  // modifiers are not looked at

  EXPECT_EQ(w.Sent(), (std::vector<std::string>{"  hi  ", "[red]", "@bob look"}));
  const tui::Frame f = w.Frame();
  const auto rows = w.PaneRows(f);
  EXPECT_EQ(rows[0], "09:05 bob:   hi");
  EXPECT_EQ(rows[1], "09:05 bob: [red]");
  EXPECT_EQ(rows[2], "09:05 bob: @bob look");
  expectRun(f, 7, 1, 3, Color::Default(), true, "own name");
  expectRun(f, 10, 1, 4, Color::Default(), false, "own body");
  expectRun(f, 12, 3, 9, Color::Default(), false, "own mention");
  EXPECT_EQ(w.sim().Bells(), 0);
  EXPECT_EQ(w.Inner(f, 22), "type a message\u2026");
}

TEST(Window, EnterOnBlankTextSendsNothingAndClears) {
  const KeyEvent blank = KeyEvent::Char(' ');
  const KeyEvent tab = KeyEvent::Of(Key::Tab);
  const KeyEvent lineFeed = KeyEvent::Ctrl('j');
  // The keys, and the box's height once 25 blanks have followed them.
  const std::vector<std::pair<std::vector<KeyEvent>, int>> boxes = {
      {{}, 5},
      {{blank, blank, blank}, 5},
      {{tab, blank, tab}, 5},
      {{lineFeed, lineFeed, blank}, 7},  // each line its own row
      {{KeyEvent::Char(0xa0), KeyEvent::Char(0x3000), KeyEvent::Char(0x2003)}, 5},
  };
  for (const auto& [keys, height] : boxes) {
    Window w({12, 20});
    w.Start();
    for (const auto& key : keys) w.Key(key);
    for (int i = 0; i < 25; ++i) w.Key(blank);  // grow the box
    ASSERT_EQ(20 - w.InputTop(w.Frame()), height);
    w.Key(KeyEvent::Of(Key::Enter));
    EXPECT_TRUE(w.Sent().empty());
    const tui::Frame f = w.Frame();
    EXPECT_EQ(20 - w.InputTop(f), 3);
    EXPECT_EQ(w.PaneRows(f)[0], "");
    EXPECT_EQ(w.Inner(f, 18), "type a mes");
  }
}

// Box height after each typed character, for an inner width of 10 and of 78.
TEST(Window, InputBoxGrowsWithItsText) {
  struct Width {
    int columns;
    std::vector<std::pair<int, int>> cellsToRows;
  };
  const std::vector<Width> widths = {
      {12,
       {{0, 3},
        {9, 3},
        {10, 4},
        {19, 4},
        {20, 5},
        {29, 5},
        {30, 6},
        {39, 6},
        {40, 7},
        {49, 7},
        {60, 7}}},
      {80,
       {{0, 3},
        {77, 3},
        {78, 4},
        {155, 4},
        {156, 5},
        {233, 5},
        {234, 6},
        {311, 6},
        {312, 7},
        {400, 7}}},
  };
  for (const auto& width : widths) {
    Window w({width.columns, 30});
    w.Start();
    int typed = 0;
    for (const auto& [cells, rows] : width.cellsToRows) {
      for (; typed < cells; ++typed) w.Key(KeyEvent::Char('x'));
      EXPECT_EQ(30 - w.InputTop(w.Frame()), rows) << "width " << width.columns << ", " << cells;
    }
  }
}

TEST(Window, WideCharactersCountTwoCells) {
  Window w({12, 20});
  w.Start();
  w.Type("\u65e5\u65e5\u65e5\u65e5");  // 8 cells
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 3);
  w.Type("\u65e5");  // 10 cells
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 4);
  w.Type("\u0301\u0301");  // combining marks add nothing
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 4);
  w.Key(KeyEvent::Ctrl('j'));  // a line feed counts no cells, but starts a row of its own
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 5);
  w.Type("123456789");
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 5);
  w.Type("0");
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 6);
}

// Up to five rows of text the box shows its text from the top; with more it follows the
// cursor, and shrinking back resets it to the top.
TEST(Window, InputBoxOffsetResetUpToFiveRows) {
  Window w({12, 20});
  w.Start();
  std::string text;
  for (int i = 0; i < 60; ++i) text += static_cast<char>('a' + i / 10);
  w.Type(text.substr(0, 49));
  tui::Frame f = w.Frame();
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 1), "aaaaaaaaaa");
  w.Type(text.substr(49));
  f = w.Frame();
  EXPECT_EQ(20 - w.InputTop(f), 7);
  EXPECT_NE(w.Inner(f, w.InputTop(f) + 1), "aaaaaaaaaa") << "the box should follow its cursor";
  for (int i = 0; i < 15; ++i) w.Key(KeyEvent::Of(Key::Backspace));  // 45 cells: five rows
  f = w.Frame();
  EXPECT_EQ(20 - w.InputTop(f), 7);
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 1), "aaaaaaaaaa");
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 5), "eeeee");
}

// Types `text`, a line feed as Ctrl+J.
void typeLines(Window& w, std::string_view text) {
  for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos;) {
    w.Type(text.substr(0, lf));
    w.Key(KeyEvent::Ctrl('j'));
    text.remove_prefix(lf + 1);
  }
  w.Type(text);
}

// Once the text holds line feeds each line takes its own rows: its width divided by the inner
// width, plus one; the cap and the offset rule stay. Without line feeds nothing changes.
TEST(Window, EachLineOfTheTextGetsItsOwnRows) {
  const std::pair<std::string, int> cases[] = {
      {"a\nb", 4},
      {"a\nb\nc", 5},
      {"\n\n", 5},
      {"xxxxxxxxxx\ny", 5},     // a full line takes two rows, as without a line feed
      {"日本語日本\n", 5},      // ten cells
      {"a\nb\nc\nd\ne\nf", 7},  // capped
      {std::string(25, 'x'), 5},
  };
  for (const auto& [text, height] : cases) {
    Window w({12, 20});
    w.Start();
    typeLines(w, text);
    EXPECT_EQ(20 - w.InputTop(w.Frame()), height) << text;
  }
  // Five rows show from the top; with six the box follows its cursor.
  Window w({12, 20});
  w.Start();
  typeLines(w, "1\n2\n3\n4\n5");
  tui::Frame f = w.Frame();
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 1), "1");
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 5), "5");
  typeLines(w, "\n6");
  f = w.Frame();
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 1), "2");
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 5), "6");
}

// Ctrl+J starts a new line; Enter sends all of it as one message.
TEST(Window, MultiLineMessages) {
  Window w({40, 20});
  w.Start();
  w.Type("one");
  w.Key(KeyEvent::Ctrl('j'));
  w.Type("  two ");
  w.Key(KeyEvent::Ctrl('j'));
  w.Key(KeyEvent::Ctrl('j'));
  w.Type("三");
  tui::Frame f = w.Frame();
  EXPECT_EQ(20 - w.InputTop(f), 6);
  EXPECT_EQ(w.Inner(f, w.InputTop(f) + 2), "  two");
  EXPECT_TRUE(w.Sent().empty());
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent(), (std::vector<std::string>{"one\n  two \n\n三"}));
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 3);
}

// The box's text: its inner rows, without the empty ones at the end.
std::string boxText(Window& w) {
  const tui::Frame f = w.Frame();
  std::string text;
  for (int y = w.InputTop(f) + 1; y < f.Height() - 1; ++y) text += w.Inner(f, y) + "\n";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Up and Down on the first and the last row go through what was sent, and back to the text
// that was being written; between those rows they move the cursor.
TEST(Window, HistoryOfSentMessages) {
  Window w({40, 20});
  w.Start();
  w.Key(KeyEvent::Of(Key::Up));  // nothing sent yet
  EXPECT_EQ(boxText(w), "type a message\u2026");
  for (const char* text : {"first", "second\nof two lines", "third", "third", "  "}) {
    typeLines(w, text);
    w.Key(KeyEvent::Of(Key::Enter));
  }
  typeLines(w, "half-typ");
  const auto up = KeyEvent::Of(Key::Up);
  const auto down = KeyEvent::Of(Key::Down);

  w.Key(up);
  EXPECT_EQ(boxText(w), "third") << "a repeat and a blank text are not kept";
  w.Key(up);
  EXPECT_EQ(boxText(w), "second\nof two lines");
  w.Key(up);  // the cursor was at the end: up a row first
  EXPECT_EQ(boxText(w), "second\nof two lines");
  w.Key(up);
  EXPECT_EQ(boxText(w), "first");
  w.Key(up);  // nothing older
  EXPECT_EQ(boxText(w), "first");
  w.Key(down);
  EXPECT_EQ(boxText(w), "second\nof two lines");
  w.Key(down);
  EXPECT_EQ(boxText(w), "third");
  w.Key(down);
  EXPECT_EQ(boxText(w), "half-typ");
  w.Type("ed");
  EXPECT_EQ(boxText(w), "half-typed") << "the cursor is at the end of a recalled text";
  w.Key(down);
  EXPECT_EQ(boxText(w), "half-typed");
  EXPECT_EQ(w.Sent(),
            (std::vector<std::string>{"first", "second\nof two lines", "third", "third"}));

  // A recalled message, changed and sent, is a new entry; the old one stays.
  w.Key(up);
  w.Type("!");
  w.Key(up);
  w.Key(down);
  EXPECT_EQ(boxText(w), "third!") << "a change is kept while browsing";
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent().back(), "third!");
  w.Key(up);
  w.Key(up);
  EXPECT_EQ(boxText(w), "third");
}

TEST(Window, ResizeKeepsTheBoxHeightUntilTheTextChanges) {
  Window w({12, 20});
  w.Start();
  w.Type(std::string(20, 'x'));
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 5);
  w.Resize({42, 20});
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 5);
  w.Type("x");
  EXPECT_EQ(20 - w.InputTop(w.Frame()), 3);
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> rows;
  for (int i = from; i <= to; ++i) rows.push_back("line " + std::to_string(i));
  return rows;
}

TEST(Window, PagingAndFollowing) {
  Window w;  // the pane has 19 inner rows
  w.Start();
  for (int i = 0; i < 100; ++i) w.ui().Print("line " + std::to_string(i));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(81, 99));

  w.Key(KeyEvent::Of(Key::PgUp));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(62, 80));
  w.ui().Print("line 100");  // arriving lines do not move the view
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(62, 80));
  w.Key(KeyEvent::Of(Key::Left));  // moving the cursor changes no text
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(62, 80));
  w.Type("a");  // a change of the text brings the newest line back
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(82, 100));

  // Page Down to the end leaves following off.
  w.Key(KeyEvent::Of(Key::PgUp));
  w.Key(KeyEvent::Of(Key::PgUp));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(44, 62));
  for (int i = 0; i < 5; ++i) w.Key(KeyEvent::Of(Key::PgDn));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(82, 100));
  w.ui().Print("line 101");
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(82, 100));
  w.Key(KeyEvent::Of(Key::Backspace));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(83, 101));

  // Page Up stops at the first line; Enter on an empty box follows again.
  for (int i = 0; i < 10; ++i) w.Key(KeyEvent::Of(Key::PgUp));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(0, 18));
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.PaneRows(w.Frame()), numbered(83, 101));
  EXPECT_TRUE(w.Sent().empty());
}

TEST(Window, CtrlCEndsTheLoopAlsoWithText) {
  Window w;
  w.Start();
  w.Type("unsent");
  w.sim().InjectKey(KeyEvent::Ctrl('c'));
  ASSERT_TRUE(w.WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(w.Join().has_value());
  EXPECT_TRUE(w.Sent().empty());
  EXPECT_FALSE(w.sim().Active());
}

// A send that a stalled server holds must not hold the way out.
TEST(Window, CtrlCIsAnsweredWhileSendHoldsTheLoop) {
  Window w;
  std::atomic<bool> heldAtInterrupt{false};
  w.ui().OnInterrupt([&] {
    heldAtInterrupt = w.WaitHeld(std::chrono::seconds(0));
    w.ReleaseSends();  // as closing the socket ends the blocked write
  });
  w.Start();
  w.Type("hi");
  w.HoldSends();
  w.sim().InjectKey(KeyEvent::Of(Key::Enter));
  ASSERT_TRUE(w.WaitHeld(std::chrono::seconds(10)));
  w.sim().InjectKey(KeyEvent::Ctrl('c'));
  ASSERT_TRUE(w.WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(heldAtInterrupt) << "Ctrl+C was answered while send still held the loop";
  EXPECT_TRUE(w.Join().has_value());
  EXPECT_EQ(w.Sent(), std::vector<std::string>{"hi"});
  EXPECT_FALSE(w.sim().Active());
}

TEST(Window, StopFromAnotherThreadEndsTheLoop) {
  Window w;
  w.Start();
  std::thread([&] { w.ui().Stop(); }).join();
  ASSERT_TRUE(w.WaitEnded(std::chrono::seconds(10)));
  EXPECT_TRUE(w.Join().has_value());
  EXPECT_FALSE(w.sim().Active());
  w.ui().Stop();  // after the end it does nothing
  // A Print after the end returns without showing or ringing.
  EXPECT_TRUE(printReturns(w.ui(), "x: @bob"));
  EXPECT_EQ(w.sim().Bells(), 0);
}

// The connection may end before the window runs; its Stop must still end the window.
TEST(Window, StopBeforeRunEndsTheLoopAsItStarts) {
  Window w;
  w.ui().Stop();
  w.Start();
  ASSERT_TRUE(w.WaitEnded(std::chrono::seconds(10))) << "an early Stop was lost";
  EXPECT_TRUE(w.Join().has_value());
  EXPECT_FALSE(w.sim().Active());
}

TEST(Window, ScreenErrorIsReturnedUnchanged) {
  Options options;
  options.screen = []() -> common::Result<std::shared_ptr<tui::Screen>> {
    return common::Fail("terminal entry not found: term not set");
  };
  auto ui = UI::New("ops", "bob", nullptr, std::move(options));
  const auto result = ui->Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "terminal entry not found: term not set");
}

// Without a screen of its own the window asks for the terminal named by TERM.
TEST(Window, EmptyTermIsTheTerminalError) {
  const char* old = std::getenv("TERM");
  const std::string saved = old ? old : "";
  ::setenv("TERM", "", 1);
  auto ui = UI::New("ops", "bob", nullptr);
  const auto result = ui->Run();
  if (old) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "terminal entry not found: term not set");
}

TEST(Window, TerminalFailureEndsRunWithItsError) {
  Window w;
  w.Start();
  w.sim().FailNextShow(common::Error("terminal gone"));
  w.sim().InjectKey(KeyEvent::Char('x'));
  ASSERT_TRUE(w.WaitEnded(std::chrono::seconds(10)));
  const auto result = w.Join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "terminal gone");
}

// A reader thread prints while the loop runs: every line is on screen when Print returns,
// in order, and each mentioning line rings exactly once.
TEST(Window, ThousandsOfLinesFromAnotherThread) {
  Window w;
  w.Start();
  int mentions = 0;
  for (int i = 0; i < 10000; ++i) {
    const bool mention = i % 7 == 3;
    const std::string body = (mention ? "hi @bob " : "line ") + std::to_string(i);
    w.ui().Print("u: " + body);
    mentions += mention ? 1 : 0;
    auto rows = w.PaneRows(w.Frame());
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows.back(), "09:05 u: " + body) << "line " << i << " not drawn when Print returned";
    ASSERT_EQ(w.sim().Bells(), mentions) << "line " << i;
  }
  // The bell is the BEL control character, once per mentioning line.
  const std::string out = w.sim().Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), mentions);
}

}  // namespace
}  // namespace ui
