// Ctrl+R in the chat window: the search through the messages sent, in the input box and on its
// top border.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.hpp"

namespace ui {
namespace {

using testing::Window;
using tui::Key;
using tui::KeyEvent;

const KeyEvent kCtrlR = KeyEvent::Ctrl('r');
const KeyEvent kEnter = KeyEvent::Of(Key::Enter);

// The input box: its top border, its first row of text, and the cursor's column in that row
// (counted inside the border), or -1 when the cursor is elsewhere.
struct Box {
  std::string border;
  std::string text;
  int cursor;
};
Box box(Window& w) {
  const tui::Frame f = w.Frame();
  const int top = w.InputTop(f);
  const bool onText = f.cursor && f.cursor->second == top + 1;
  return {f.RowText(top), w.Inner(f, top + 1), onText ? f.cursor->first - 1 : -1};
}

// A window with `sent` sent, in this order, and "draft" typed.
void sendAll(Window& w, const std::vector<std::string>& sent) {
  for (const std::string& text : sent) {
    w.Type(text);
    w.Key(kEnter);
  }
  w.Type("draft");
}

const std::vector<std::string> kSent = {"deploy staging", "lunch?", "ship it", "deploy prod",
                                        "hello"};

TEST(WindowSearch, FindsOlderAndEnterOnlyAccepts) {
  Window w;
  w.Start();
  sendAll(w, kSent);
  w.Key(kCtrlR);
  Box b = box(w);
  EXPECT_NE(b.border.find(" search:  "), std::string::npos) << b.border;
  EXPECT_EQ(b.text, "draft");
  w.Type("deploy");
  b = box(w);
  EXPECT_NE(b.border.find(" search: deploy "), std::string::npos) << b.border;
  EXPECT_EQ(b.text, "deploy prod");
  EXPECT_EQ(b.cursor, 0) << "the cursor on the match";
  w.Key(kCtrlR);
  EXPECT_EQ(box(w).text, "deploy staging");
  w.Key(kCtrlR);
  b = box(w);
  EXPECT_NE(b.border.find(" search (no match): deploy "), std::string::npos) << b.border;
  EXPECT_EQ(b.text, "deploy staging") << "the last match stays";

  w.Key(kEnter);
  b = box(w);
  EXPECT_EQ(b.text, "deploy staging");
  EXPECT_EQ(b.border.find("search"), std::string::npos) << b.border;
  EXPECT_EQ(w.Sent().size(), kSent.size()) << "Enter only accepts";

  // Browsing goes on from the match: Down is the message sent after it, and so on to the draft.
  w.Key(KeyEvent::Of(Key::Down));
  EXPECT_EQ(box(w).text, "lunch?");
  for (int i = 0; i < 4; ++i) w.Key(KeyEvent::Of(Key::Down));
  EXPECT_EQ(box(w).text, "draft") << "the draft is kept";
}

TEST(WindowSearch, CtrlGAndEscapeGiveBackTheDraft) {
  for (const KeyEvent key : {KeyEvent::Ctrl('g'), KeyEvent::Of(Key::Escape)}) {
    Window w;
    w.Start();
    sendAll(w, kSent);
    w.Key(KeyEvent::Of(Key::Left));
    w.Key(KeyEvent::Of(Key::Left));
    w.Key(kCtrlR);
    w.Type("ship");
    ASSERT_EQ(box(w).text, "ship it");
    w.Key(key);
    const Box b = box(w);
    EXPECT_EQ(b.text, "draft");
    EXPECT_EQ(b.cursor, 3) << "the cursor where it was";
    EXPECT_EQ(b.border.find("search"), std::string::npos) << b.border;
    w.Key(kEnter);
    EXPECT_EQ(w.Sent().back(), "draft");
  }
}

// Any editing key takes the match into the box and then does what it does.
TEST(WindowSearch, AnEditingKeyAcceptsAndEdits) {
  Window w;
  w.Start();
  sendAll(w, kSent);
  w.Key(kCtrlR);
  w.Type("prod");
  ASSERT_EQ(box(w).cursor, 7);
  w.Key(KeyEvent::Ctrl('e'));
  w.Type("!");
  EXPECT_EQ(box(w).text, "deploy prod!");
  w.Key(kCtrlR);
  w.Type("lunch");
  w.Key(KeyEvent::Ctrl('k'));
  EXPECT_EQ(box(w).text, "type a message\u2026") << "all of it killed";
  w.Key(KeyEvent::Ctrl('y'));
  w.Key(kEnter);
  EXPECT_EQ(w.Sent().back(), "lunch?");
}

TEST(WindowSearch, QueryShownAsTypedOnTheBorder) {
  Window w;
  w.Start();
  sendAll(w, {"a [red] tag"});
  w.Key(kCtrlR);
  w.Type("[red]");
  Box b = box(w);
  EXPECT_NE(b.border.find(" search: [red] "), std::string::npos) << b.border;
  EXPECT_EQ(b.text, "a [red] tag");
  w.Key(KeyEvent::Char(0x1b));
  w.Key(KeyEvent::Char(0x9b));
  b = box(w);
  EXPECT_NE(b.border.find(" search (no match): [red]\u241b\ufffd "), std::string::npos) << b.border;
  // The border stays whole around it.
  EXPECT_EQ(b.border.substr(0, 3), "\u2554");
  EXPECT_EQ(b.border.substr(b.border.size() - 3), "\u2557");
}

// Too long for the border, control characters counted as the cells their pictures take: cut
// with "…" before the corner.
TEST(WindowSearch, LongQueryIsCutOnTheBorder) {
  Window w({24, 12});
  w.Start();
  w.Key(kCtrlR);
  for (int i = 0; i < 3; ++i) w.Key(KeyEvent::Char(0x1b));
  const Box b = box(w);
  EXPECT_EQ(b.border, "\u2554 search (no match): \u241b\u2026\u2557");
}

}  // namespace
}  // namespace ui
