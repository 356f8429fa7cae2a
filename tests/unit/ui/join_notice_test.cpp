// Aliases taken from the server's join notices, single and coalesced, for Tab completion.
#include "ui/join_notice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.hpp"

namespace ui {
namespace {

using tui::Key;
using tui::KeyEvent;
using Names = std::vector<std::string_view>;

TEST(JoinNotice, NamesAreAliasesOnly) {
  const std::pair<std::string, Names> cases[] = {
      {"alice joined", {"alice"}},
      {"alice and bob joined", {"alice", "bob"}},
      {"alice, bob and carol joined", {"alice", "bob", "carol"}},
      {"alice, bob, carol and 47 others joined", {"alice", "bob", "carol"}},
      {"Élodie, 日本 and 3 others joined", {"Élodie", "日本"}},
      {"x-y_z.w joined", {"x-y_z.w"}},
      {"and joined", {"and"}},
      {"a, and b joined", {"a"}},  // no name left before " and "
      {"al x joined", {}},         // a blank: one name, or a list of words?
      {"al\u00a0x joined", {}},
      {"47 others joined", {}},
      {"a,b joined", {}},
      {" joined", {}},
      {"joined", {}},
      {"alice joined the room", {}},
      {"alice left", {}},
      {"you joined as bob", {}},
  };
  for (const auto& [line, names] : cases) EXPECT_EQ(JoinedNames(line), names) << line;
}

// Through the window: a coalesced notice offers the names it lists and nothing else; nor is a
// sender offered that the server would refuse as an alias.
TEST(JoinNotice, CoalescedLineOffersItsNames) {
  testing::Window w({80, 24}, "ops", "me");
  w.Start();
  w.ui().Print("alice, bob, carol and 47 others joined");
  w.ui().Print("al x and me joined");
  w.ui().Print("dave:: hi");
  std::vector<std::string> offered;
  w.Type("@");
  for (int i = 0; i < 4; ++i) {
    w.Key(KeyEvent::Of(Key::Tab));
    const tui::Frame f = w.Frame();
    offered.push_back(w.Inner(f, w.InputTop(f) + 1));
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"@carol", "@bob", "@alice", "@carol"}));
}

}  // namespace
}  // namespace ui
