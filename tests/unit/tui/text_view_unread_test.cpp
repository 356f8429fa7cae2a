#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/text_view.hpp"

namespace tui {
namespace {

using Rows = std::vector<std::string>;
using Unread = TextView::Unread;

// A bordered view 20 wide and 7 high (5 inner rows) that counts unread writes.
struct View {
  std::shared_ptr<TextView> v = std::make_shared<TextView>();
  Frame frame{Size{20, 7}};
  explicit View(bool label = true) {
    v->SetBorder(true);
    v->SetRect({0, 0, 20, 7});
    if (label) {
      v->SetUnreadLabel([](const Unread& u) {
        return " " + std::to_string(u.writes) + " new/" + std::to_string(u.notable) + " ";
      });
    }
  }
  // The inner rows, trailing blanks cut.
  Rows Draw() {
    frame.Clear();
    v->Draw(frame);
    Rows rows;
    for (int y = 1; y < 6; ++y) {
      std::string r = frame.RowText(y);
      r = r.substr(std::string_view("│").size(), r.size() - 2 * std::string_view("│").size());
      while (!r.empty() && r.back() == ' ') r.pop_back();
      rows.push_back(r);
    }
    return rows;
  }
  std::string Bottom() const { return frame.RowText(6); }
  void Lines(int from, int to) {
    for (int i = from; i < to; ++i) v->Write("line " + std::to_string(i) + "\n");
  }
};

Rows numbered(int from, int to) {
  Rows rows;
  for (int i = from; i <= to; ++i) rows.push_back("line " + std::to_string(i));
  return rows;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ruleRow() {
  return repeat("\u2500", 18);
}

TEST(TextViewUnread, CountedUntilShownWithTheLabelAndARuleRow) {
  View t;
  t.Lines(0, 30);
  t.Draw();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  ASSERT_EQ(t.Draw(), numbered(20, 24));
  EXPECT_EQ(t.Bottom(), "└" + repeat("─", 18) + "┘") << "nothing unread: a plain border";

  t.v->Write("line a\n");
  t.v->Write("line b\n", true);
  t.v->Write("line c\nline d\n");  // one write, two lines
  EXPECT_EQ(t.v->Unseen(), (Unread{3, 1}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(30));
  EXPECT_EQ(t.Draw(), numbered(20, 24)) << "the view stays";
  // Right-aligned, one border cell before the corner, in the border's colours.
  EXPECT_EQ(t.Bottom(), "└" + repeat("─", 8) + " 3 new/1 ─┘");
  const Style border = t.frame.At(0, 6).GetStyle();
  for (int x = 8; x < 18; ++x) EXPECT_EQ(t.frame.At(x, 6).GetStyle(), border) << x;

  t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  EXPECT_EQ(t.Draw(), numbered(25, 29));
  EXPECT_EQ(t.v->Unseen(), (Unread{3, 1}));
  // The end: the rule row, then the lines that arrived; all of them seen.
  t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  EXPECT_EQ(t.Draw(), (Rows{ruleRow(), "line a", "line b", "line c", "line d"}));
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(t.Bottom().find("new"), std::string::npos);
  EXPECT_FALSE(t.v->Following()) << "Page Down never turns following on";

  // A line arriving now starts a new count; the rule moves to it, and what showed at the top
  // stays there.
  t.v->Write("line e\n");
  EXPECT_EQ(t.v->Unseen(), (Unread{1, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(34));
  EXPECT_EQ(t.Draw(), (Rows{"line a", "line b", "line c", "line d", ruleRow()}));
  EXPECT_NE(t.Bottom().find(" 1 new/0 "), std::string::npos) << t.Bottom();

  // Following again: nothing unread, no rule.
  t.v->SetFollow(true);
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::nullopt);
  EXPECT_EQ(t.Draw(), (Rows{"line a", "line b", "line c", "line d", "line e"}));
  EXPECT_EQ(t.Bottom().find("new"), std::string::npos);
}

TEST(TextViewUnread, PageUpPastTheRuleAndBackKeepsIt) {
  View t;
  t.Lines(0, 30);
  t.Draw();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  t.Draw();
  t.Lines(30, 33);
  for (int i = 0; i < 3; ++i) t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  EXPECT_EQ(t.Draw(), (Rows{"line 29", ruleRow(), "line 30", "line 31", "line 32"}));
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  EXPECT_EQ(t.Draw(), numbered(24, 28));
  t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  EXPECT_EQ(t.Draw(), (Rows{"line 29", ruleRow(), "line 30", "line 31", "line 32"}));
}

TEST(TextViewUnread, PartlyShownLinesCountUntilTheirLastRow) {
  View t;
  t.Lines(0, 10);
  t.Draw();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  t.Draw();  // lines 0..4
  // A long write: many rows at 18 columns.
  t.v->Write(std::string(18 * 8, 'x') + "\n");
  EXPECT_EQ(t.v->Unseen(), (Unread{1, 0}));
  for (int i = 0; i < 2; ++i) t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  t.Draw();  // the rule and its first rows show, not its last
  EXPECT_EQ(t.v->Unseen(), (Unread{1, 0}));
  t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  t.Draw();
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
}

TEST(TextViewUnread, WritesThatShowAtOnceAreNotUnread) {
  View t;
  t.Lines(0, 2);
  t.Draw();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));  // following off, with rows to spare
  t.Draw();
  t.v->Write("line 2\n");
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::nullopt);
  EXPECT_EQ(t.Draw(), (Rows{"line 0", "line 1", "line 2", "", ""}));
  t.Lines(3, 6);  // lines 3 and 4 still fit, 5 does not
  EXPECT_EQ(t.v->Unseen(), (Unread{1, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(5));
}

TEST(TextViewUnread, NothingCountedWithoutALabelOrWhileFollowing) {
  View plain(false);
  plain.Lines(0, 30);
  plain.Draw();
  plain.v->HandleKey(KeyEvent::Of(Key::PgUp));
  plain.Draw();
  plain.Lines(30, 40);
  EXPECT_EQ(plain.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(plain.v->RuleLine(), std::nullopt);
  EXPECT_EQ(plain.Draw(), numbered(20, 24));

  View following;
  following.Lines(0, 30);
  following.Draw();
  following.Lines(30, 40);
  EXPECT_EQ(following.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(following.Draw(), numbered(35, 39));
}

TEST(TextViewUnread, ALabelTooWideIsCut) {
  auto v = std::make_shared<TextView>();
  v->SetBorder(true);
  v->SetRect({0, 0, 12, 5});
  v->SetUnreadLabel([](const Unread&) { return std::string(" 1234567890 "); });
  Frame frame(Size{12, 5});
  for (int i = 0; i < 10; ++i) v->Write("l\n");
  v->Draw(frame);
  v->HandleKey(KeyEvent::Of(Key::PgUp));
  v->Draw(frame);
  v->Write("new\n");
  frame.Clear();
  v->Draw(frame);
  EXPECT_EQ(frame.RowText(4), "└ 1234567…─┘");
}

}  // namespace
}  // namespace tui
