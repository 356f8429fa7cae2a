// Tab completion of aliases and the unread count on the pane's bottom border.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.hpp"

namespace ui {
namespace {

using testing::kMintColor;
using testing::Window;
using tui::Key;
using tui::KeyEvent;

const KeyEvent kTab = KeyEvent::Of(Key::Tab);

// The first row of text in the input box.
std::string inputText(Window& w) {
  const tui::Frame f = w.Frame();
  return w.Inner(f, w.InputTop(f) + 1);
}

TEST(WindowTab, CompletesAliasesSeenAndCycles) {
  Window w({80, 24}, "ops", "me");
  w.Start();
  w.ui().Print("alice: hi");
  w.ui().Print("bob: hello");
  w.ui().Print("alan joined");
  w.ui().Print("me: an echo of my own name is never offered");

  w.Type("ping @al");
  w.Key(kTab);
  EXPECT_EQ(inputText(w), "ping @alan") << "the most recent first";
  w.Key(kTab);
  EXPECT_EQ(inputText(w), "ping @alice");
  w.Key(kTab);
  EXPECT_EQ(inputText(w), "ping @alan");
  w.Key(KeyEvent::Of(Key::Backtab));
  EXPECT_EQ(inputText(w), "ping @alice");
  w.Type(" and @M");
  w.Key(kTab);  // nothing to complete: Tab does what it always did
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent(), (std::vector<std::string>{"ping @alice and @M\t"}));

  // At the very start of the text the alias is followed by ": ".
  w.Type("BO");
  w.Key(kTab);
  EXPECT_EQ(inputText(w), "bob:");
  w.Type("x");
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent().back(), "bob: x");

  // Nothing of it reaches the server or the pane by itself.
  EXPECT_EQ(w.Sent().size(), 2u);
  EXPECT_EQ(Window::Row(w.Frame(), "@alan"), -1);
}

TEST(WindowTab, ANewSpeakerComesFirst) {
  Window w({80, 24}, "ops", "me");
  w.Start();
  w.ui().Print("alice: hi");
  w.ui().Print("alan: hi");
  w.ui().Print("alice: me again");
  w.Type("@a");
  w.Key(kTab);
  EXPECT_EQ(inputText(w), "@alice");
}

TEST(WindowTab, TabWithNothingSeenInsertsATab) {
  Window w({80, 24}, "ops", "me");
  w.Start();
  w.Type("al");
  w.Key(kTab);
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent(), (std::vector<std::string>{"al\t"}));
}

TEST(WindowUnread, CountOnTheBottomBorderUntilSeen) {
  Window w;  // alias bob; the pane has 19 inner rows, its bottom border is row 20
  w.Start();
  for (int i = 0; i < 100; ++i) w.ui().Print("line " + std::to_string(i));
  w.Key(KeyEvent::Of(Key::PgUp));
  const std::vector<std::string> before = w.PaneRows(w.Frame());

  w.ui().Print("alice: hi");
  w.ui().Print("carol: hey @bob");
  w.ui().Print("dave joined");
  tui::Frame f = w.Frame();
  EXPECT_EQ(w.PaneRows(f), before) << "the view stays";
  const std::string label = " \u25bc 3 new \u00b7 1 mention ";
  const int x = Window::Column(f, 20, label);
  ASSERT_GE(x, 0) << f.RowText(20);
  // Right-aligned: one border cell, then the corner.
  EXPECT_EQ(f.TextAt(78, 20), "\u2500");
  EXPECT_EQ(f.TextAt(79, 20), "\u2518");
  EXPECT_EQ(x + 21, 78);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(f.At(x + i, 20).GetStyle().fg, kMintColor) << i;

  // Page Down to the end shows them, after a rule row; the count goes.
  for (int i = 0; i < 10; ++i) w.Key(KeyEvent::Of(Key::PgDn));
  f = w.Frame();
  EXPECT_EQ(Window::Column(f, 20, "new"), -1) << f.RowText(20);
  const std::vector<std::string> rows = w.PaneRows(f);
  ASSERT_EQ(rows.size(), 19u);
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\u2500";
  EXPECT_EQ(rows[15], rule);
  EXPECT_EQ(rows[16], "09:05 alice: hi");
  EXPECT_EQ(rows[18], "dave joined");
  EXPECT_EQ(rows[14], "line 99");

  // Typing follows the newest line again and drops the rule.
  w.Type("x");
  EXPECT_EQ(w.PaneRows(w.Frame())[15], "line 99");
}

TEST(WindowUnread, TypingEndsTheCountAtOnce) {
  Window w;
  w.Start();
  for (int i = 0; i < 40; ++i) w.ui().Print("line " + std::to_string(i));
  w.Key(KeyEvent::Of(Key::PgUp));
  w.ui().Print("alice: one");
  ASSERT_GE(Window::Column(w.Frame(), 20, "\u25bc 1 new "), 0) << w.Frame().RowText(20);
  w.Type("y");
  const tui::Frame f = w.Frame();
  EXPECT_EQ(Window::Column(f, 20, "new"), -1);
  EXPECT_EQ(w.PaneRows(f).back(), "09:05 alice: one");
}

}  // namespace
}  // namespace ui
