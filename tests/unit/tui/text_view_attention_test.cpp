// The text view's jumps between notable lines, and its count of what arrives while the user is
// away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/text_view.hpp"

namespace tui {
namespace {

using Unread = TextView::Unread;

// A bordered view 20 wide and 7 high (5 inner rows) that counts unread writes.
struct View {
  std::shared_ptr<TextView> v = std::make_shared<TextView>();
  Frame frame{Size{20, 7}};
  View() {
    v->SetBorder(true);
    v->SetRect({0, 0, 20, 7});
    v->SetUnreadLabel([](const Unread& u) { return " " + std::to_string(u.writes) + " new "; });
  }
  // The first inner row, trailing blanks cut.
  std::string Top() {
    frame.Clear();
    v->Draw(frame);
    std::string r = frame.RowText(1);
    r = r.substr(std::string_view("│").size(), r.size() - 2 * std::string_view("│").size());
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }
  // Lines "line N" for N in [from, to); those in `notable` are notable writes.
  void Lines(int from, int to, const std::vector<int>& notable = {}) {
    for (int i = from; i < to; ++i) {
      const bool mark = std::find(notable.begin(), notable.end(), i) != notable.end();
      v->Write("line " + std::to_string(i) + "\n", mark);
    }
  }
};

TEST(TextViewJump, NotableLinesInTurnThenTheLastFullPage) {
  View t;
  t.Lines(0, 200, {40, 90, 150});
  EXPECT_FALSE(t.v->JumpToNotable(false)) << "nothing drawn yet";
  ASSERT_EQ(t.Top(), "line 195");
  ASSERT_TRUE(t.v->Following());

  struct Step {
    bool forward;
    bool moves;
    const char* top;
  };
  const Step steps[] = {
      {false, true, "line 150"}, {false, true, "line 90"},
      {false, true, "line 40"},  {false, false, "line 40"},  // none before: nothing moves
      {true, true, "line 90"},   {true, true, "line 150"},
      {true, true, "line 195"},  {true, false, "line 195"},  // at the last full page already
      {false, true, "line 150"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.forward ? "forward to " : "back to ") + s.top);
    EXPECT_EQ(t.v->JumpToNotable(s.forward), s.moves);
    EXPECT_EQ(t.Top(), s.top);
    EXPECT_FALSE(t.v->Following()) << "following goes off, as with Page Up";
  }
  // A line that arrives now does not move the view and is counted, as after Page Up.
  t.v->Write("line 200\n");
  EXPECT_EQ(t.Top(), "line 150");
  EXPECT_EQ(t.v->Unseen(), (Unread{1, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(200));
}

TEST(TextViewJump, NoNotableLineNothingMovesAndFollowingStays) {
  View t;
  t.Lines(0, 50);
  ASSERT_EQ(t.Top(), "line 45");
  EXPECT_FALSE(t.v->JumpToNotable(false));
  EXPECT_FALSE(t.v->JumpToNotable(true));
  EXPECT_TRUE(t.v->Following());
  EXPECT_EQ(t.Top(), "line 45");
}

TEST(TextViewJump, ANotableLineOnTheLastPageIsReachedAtTheLastFullPage) {
  View t;
  t.Lines(0, 50, {10, 48});
  t.Top();
  ASSERT_TRUE(t.v->JumpToNotable(false));
  EXPECT_EQ(t.Top(), "line 10");
  ASSERT_TRUE(t.v->JumpToNotable(true));
  EXPECT_EQ(t.Top(), "line 45") << "line 48 at the top would leave the page half empty";
  // Back from there, line 48 is below the top: the one before it is line 10.
  ASSERT_TRUE(t.v->JumpToNotable(false));
  EXPECT_EQ(t.Top(), "line 10");
}

TEST(TextViewJump, ANotableLineBelowTheRuleShowsItsTextAtTheTop) {
  View t;
  t.Lines(0, 30);
  t.Top();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  t.Top();
  t.Lines(30, 40, {30});  // the first unread line, under the rule row
  ASSERT_EQ(t.v->RuleLine(), std::optional<std::size_t>(30));
  ASSERT_TRUE(t.v->JumpToNotable(true));
  EXPECT_EQ(t.Top(), "line 30");
  ASSERT_TRUE(t.v->JumpToNotable(true)) << "past the last one";
  EXPECT_EQ(t.Top(), "line 35");
}

TEST(TextViewAway, WritesCountWhileAwayAndAreSeenOnceBackAndShown) {
  View t;
  t.Lines(0, 10);
  ASSERT_EQ(t.Top(), "line 5");
  t.v->SetAway(true);
  t.Lines(10, 13);
  EXPECT_EQ(t.Top(), "line 9") << "still following, the rule row above line 10";
  EXPECT_EQ(t.v->Unseen(), (Unread{3, 0})) << "shown, but nobody looked";
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(10));
  EXPECT_NE(t.frame.RowText(6).find(" 3 new "), std::string::npos);

  // Back: the drawing that shows them sees them; the rule stays where reading stopped.
  t.v->SetAway(false);
  t.Top();
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(10));
  // A line that arrives now, in view, is not unread; the rule goes at the next change of
  // following, such as typing.
  t.Lines(13, 14);
  t.Top();
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(10));
  t.v->SetFollow(true);
  EXPECT_EQ(t.v->RuleLine(), std::nullopt);
}

TEST(TextViewAway, BackWhileScrolledUpTheWritesBelowStayUnread) {
  View t;
  t.Lines(0, 30);
  t.Top();
  t.v->HandleKey(KeyEvent::Of(Key::PgUp));
  ASSERT_EQ(t.Top(), "line 20");
  t.v->SetAway(true);
  t.Lines(30, 32);
  t.v->SetAway(false);
  t.Top();
  EXPECT_EQ(t.v->Unseen(), (Unread{2, 0})) << "not in view yet";
  for (int i = 0; i < 3; ++i) t.v->HandleKey(KeyEvent::Of(Key::PgDn));
  t.Top();
  EXPECT_EQ(t.v->Unseen(), (Unread{0, 0}));
}

TEST(TextViewAway, TypingWhileAwayKeepsTheCount) {
  View t;
  t.Lines(0, 10);
  t.Top();
  t.v->SetAway(true);
  t.Lines(10, 12);
  t.v->SetFollow(true);
  t.Top();
  EXPECT_EQ(t.v->Unseen(), (Unread{2, 0}));
  EXPECT_EQ(t.v->RuleLine(), std::optional<std::size_t>(10));
}

}  // namespace
}  // namespace tui
