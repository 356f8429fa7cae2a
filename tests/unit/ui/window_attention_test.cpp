// Alt+P / Alt+N between mentions, the terminal's title, focus and links in the chat window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui/attention.hpp"
#include "window.hpp"

namespace ui {
namespace {

using testing::Window;
using tui::Key;
using tui::KeyEvent;

const KeyEvent kAltP = KeyEvent::Char('p', tui::Mod::Alt);
const KeyEvent kAltN = KeyEvent::Char('n', tui::Mod::Alt);

std::string firstPaneRow(Window& w) {
  return w.PaneRows(w.Frame()).front();
}

// Bytes typed at the terminal, then the drawing that follows them.
void feed(Window& w, std::string_view bytes, int drawings = 1) {
  const int shows = w.sim().ShowCount();
  w.sim().InjectBytes(bytes);
  ASSERT_TRUE(w.sim().WaitForShows(shows + drawings));
}

// The title set last, once it is `want`: the title follows the drawing that a key waits for.
std::string titleOnceItIs(Window& w, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last;
  do {
    const std::vector<std::string> titles = w.sim().Titles();
    last = titles.empty() ? "" : titles.back();
    if (last == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

TEST(WindowTitle, RoomAndWhatIsUnread) {
  EXPECT_EQ(WindowTitle("dev", 0, 0), "murmurino \u00b7 dev");
  EXPECT_EQ(WindowTitle("dev", 3, 0), "murmurino \u00b7 dev \u00b7 3 new");
  EXPECT_EQ(WindowTitle("dev", 3, 1), "murmurino \u00b7 dev \u00b7 3 new \u00b7 1 mention");
  EXPECT_EQ(WindowTitle("dev", 12, 2), "murmurino \u00b7 dev \u00b7 12 new \u00b7 2 mentions");
}

TEST(WindowJump, AltPAndAltNLandOnEachMentionThenTheLastFullPage) {
  Window w({80, 24}, "ops", "bob");
  w.Start();
  for (int i = 0; i < 200; ++i) {
    const bool mention = i == 40 || i == 90 || i == 150;
    w.ui().Print("alice: line " + std::to_string(i) + (mention ? " @bob" : ""));
  }
  const std::string last = w.PaneRows(w.Frame()).back();
  ASSERT_EQ(last, "09:05 alice: line 199");
  const auto line = [](int i) { return "09:05 alice: line " + std::to_string(i) + " @bob"; };
  const std::string lastPage = firstPaneRow(w);
  for (const int i : {150, 90, 40}) {
    w.Key(kAltP);
    EXPECT_EQ(firstPaneRow(w), line(i));
  }
  w.Key(kAltP);  // none before: nothing moves
  EXPECT_EQ(firstPaneRow(w), line(40));
  for (const int i : {90, 150}) {
    w.Key(kAltN);
    EXPECT_EQ(firstPaneRow(w), line(i));
  }
  w.Key(kAltN);
  EXPECT_EQ(firstPaneRow(w), lastPage) << "past the newest mention: the last full page";

  // Following is off, as after Page Up: a line that arrives waits below, counted.
  w.Key(kAltP);
  w.ui().Print("carol: after");
  EXPECT_EQ(firstPaneRow(w), line(150));
  EXPECT_NE(w.Frame().RowText(w.InputTop(w.Frame()) - 1).find("\u25bc 1 new"), std::string::npos);
  // The keys never reach the box.
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_TRUE(w.Sent().empty());
}

TEST(WindowTitle, CountsUnreadWhileScrolledBackAndAway) {
  Window w({80, 24}, "de\x1bv", "bob");
  w.Start();
  const std::string room = "murmurino \u00b7 de\x1bv";
  EXPECT_EQ(titleOnceItIs(w, room), room) << "raw: the screen shows controls as pictures";
  for (int i = 0; i < 40; ++i) w.ui().Print("alice: line " + std::to_string(i));
  w.Key(KeyEvent::Of(Key::PgUp));
  w.ui().Print("alice: one");
  w.ui().Print("dave: hey @bob");
  // Print returns once the line is drawn, the title with it.
  EXPECT_EQ(w.sim().Titles().back(), room + " \u00b7 2 new \u00b7 1 mention");
  w.Type("x");  // following again
  EXPECT_EQ(titleOnceItIs(w, room), room);

  // Away, lines count even though the view shows them; back, they are seen.
  feed(w, "\x1b[O");
  w.ui().Print("alice: while away");
  EXPECT_EQ(w.sim().Titles().back(), room + " \u00b7 1 new");
  feed(w, "\x1b[I");
  EXPECT_EQ(titleOnceItIs(w, room), room);
  const std::vector<std::string> titles = w.sim().Titles();
  for (std::size_t i = 1; i < titles.size(); ++i) EXPECT_NE(titles[i], titles[i - 1]) << i;
}

TEST(WindowFocus, TheRuleStandsBeforeTheLinesThatCameWhileAway) {
  Window w({80, 24}, "ops", "bob");
  w.Start();
  for (int i = 0; i < 5; ++i) w.ui().Print("alice: before " + std::to_string(i));
  w.Type("draft");
  feed(w, "\x1b[O");
  for (int i = 0; i < 5; ++i) w.ui().Print("alice: away " + std::to_string(i));
  feed(w, "\x1b[I");
  const std::vector<std::string> rows = w.PaneRows(w.Frame());
  std::size_t first = 0;
  while (first < rows.size() && rows[first] != "09:05 alice: away 0") ++first;
  ASSERT_LT(first, rows.size());
  ASSERT_GT(first, 0u);
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\u2500";
  EXPECT_EQ(rows[first - 1], rule);
  EXPECT_EQ(rows[first - 2], "09:05 alice: before 4");
  // The reports went nowhere near the box: typing goes on where it was.
  w.Type("ed");
  w.Key(KeyEvent::Of(Key::Enter));
  EXPECT_EQ(w.Sent(), std::vector<std::string>{"drafted"});
}

TEST(WindowLinks, AddressesInBodiesGoOutAsLinks) {
  Window w({80, 24}, "ops", "bob");
  w.Start();
  w.sim().ClearOutput();
  w.ui().Print("alice: see https://a.example/x and http://b.example/[y] now");
  w.ui().Print("alice: bad http://c.example/\x1b]8;;x and \"http://d.example/\"");
  w.ui().Print("notice http://e.example/ without a sender");
  w.Type("mine https://f.example/");
  w.Key(KeyEvent::Of(Key::Enter));
  const std::string out = w.sim().Output();
  std::vector<std::string> targets;
  for (std::size_t at = out.find("\x1b]8;id="); at != std::string::npos;
       at = out.find("\x1b]8;id=", at + 1)) {
    const std::size_t semi = out.find(';', at + 7);
    const std::string target = out.substr(semi + 1, out.find("\x1b\\", semi) - semi - 1);
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"https://a.example/x", "http://b.example/[y]",
                                               "https://f.example/"}));
}

}  // namespace
}  // namespace ui
