#include "tui/text_area.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tui {
namespace {

struct Area {
  std::shared_ptr<TextArea> a = std::make_shared<TextArea>();
  Frame frame;
  int changes = 0;
  Area(int w, int h, bool border = true) : frame(Size{w, h}) {
    a->SetBorder(border);
    a->SetRect({0, 0, w, h});
    a->SetFocused(true);
    a->SetChangedFunc([this] { ++changes; });
  }
  void Type(std::string_view s) {
    while (!s.empty()) {
      const common::Decoded d = common::DecodeUtf8(s);
      a->HandleKey(d.cp == '\n' ? KeyEvent::Of(Key::Enter) : KeyEvent::Char(d.cp));
      s.remove_prefix(d.size);
    }
  }
  void Keys(std::initializer_list<KeyEvent> keys) {
    for (const KeyEvent& k : keys) a->HandleKey(k);
  }
  std::vector<std::string> Draw() {
    frame.Clear();
    a->Draw(frame);
    std::vector<std::string> rows;
    for (int y = 0; y < frame.Height(); ++y) rows.push_back(frame.RowText(y));
    return rows;
  }
};

KeyEvent K(Key k, Mod m = Mod::None) {
  return KeyEvent::Of(k, m);
}

TEST(TextArea, EditingKeys) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<KeyEvent> keys;
    std::string text;
    std::size_t cursor;
  };
  const Case cases[] = {
      {"insert", "abc", {}, "abc", 3},
      {"backspace", "abc", {K(Key::Backspace)}, "ab", 2},
      {"backspace a cluster", "ae\xCC\x81", {K(Key::Backspace)}, "a", 1},
      {"delete", "abc", {K(Key::Left), K(Key::Left), K(Key::Delete)}, "ac", 1},
      {"left right over a wide char", "a日b", {K(Key::Left), K(Key::Left)}, "a日b", 1},
      {"home / end", "abc", {K(Key::Home)}, "abc", 0},
      {"ctrl+a ctrl+e", "abc", {KeyEvent::Ctrl('a'), KeyEvent::Ctrl('e')}, "abc", 3},
      {"ctrl+u", "abc def", {K(Key::Left), KeyEvent::Ctrl('u')}, "f", 0},
      {"ctrl+k", "abc def", {K(Key::Home), K(Key::Right), KeyEvent::Ctrl('k')}, "a", 1},
      {"ctrl+w", "abc def", {KeyEvent::Ctrl('w')}, "abc ", 4},
      {"alt+backspace", "abc def ", {K(Key::Backspace, Mod::Alt)}, "abc ", 4},
      {"word left", "abc def", {K(Key::Left, Mod::Ctrl)}, "abc def", 4},
      {"word right", "abc def", {K(Key::Home), K(Key::Right, Mod::Ctrl)}, "abc def", 3},
      {"alt+b alt+f",
       "abc def",
       {KeyEvent::Char('b', Mod::Alt), KeyEvent::Char('b', Mod::Alt),
        KeyEvent::Char('f', Mod::Alt)},
       "abc def",
       3},
      {"enter inserts a line feed", "ab\ncd", {K(Key::Up)}, "ab\ncd", 2},
      {"down again", "ab\ncd", {K(Key::Up), K(Key::Home), K(Key::Down)}, "ab\ncd", 3},
      {"backspace joins lines", "ab\ncd", {K(Key::Home), K(Key::Backspace)}, "abcd", 2},
      {"unknown keys do nothing", "ab", {K(Key::F5), KeyEvent::Ctrl('z')}, "ab", 2},
  };
  for (const Case& c : cases) {
    Area t(20, 5);
    t.Type(c.typed);
    t.Keys({});
    for (const KeyEvent& k : c.keys) t.a->HandleKey(k);
    EXPECT_EQ(t.a->GetText(), c.text) << c.name;
    EXPECT_EQ(t.a->CursorByte(), c.cursor) << c.name;
  }
}

TEST(TextArea, WrapsAtClustersAndMovesAcrossWrappedRows) {
  Area t(7, 5);  // inner width 5
  t.Type("abcdefgh");
  EXPECT_EQ(t.Draw()[1], "║abcde║");
  EXPECT_EQ(t.Draw()[2], "║fgh  ║");
  EXPECT_EQ(t.frame.cursor, std::make_pair(4, 2));
  t.Keys({K(Key::Up)});
  EXPECT_EQ(t.a->CursorByte(), 3u);
  t.Keys({K(Key::End)});
  EXPECT_EQ(t.a->CursorByte(), 5u);
  t.Draw();
  EXPECT_EQ(t.frame.cursor, std::make_pair(1, 2)) << "a soft break belongs to the next row";
  // A text exactly as wide as the box already gets a second row for the cursor.
  Area u(7, 5);
  u.Type("日本x");
  u.Draw();
  EXPECT_EQ(u.frame.cursor, std::make_pair(1, 2));
}

TEST(TextArea, PlaceholderChangeCallbackAndSetText) {
  Area t(20, 3);
  t.a->SetPlaceholder("type a message…");
  t.a->SetPlaceholderStyle(Style{Color::Palette(8), {}, {}});
  EXPECT_EQ(t.Draw()[1], "║type a message…   ║");
  EXPECT_EQ(t.frame.At(1, 1).GetStyle().fg, Color::Palette(8));
  t.Type("hi");
  EXPECT_EQ(t.changes, 2);
  t.Keys({K(Key::Left), K(Key::Home), K(Key::Up)});
  EXPECT_EQ(t.changes, 2) << "moves are not changes";
  t.a->SetText("new text");
  EXPECT_EQ(t.changes, 3);
  EXPECT_EQ(t.a->CursorByte(), 0u);
  t.a->SetText("");
  EXPECT_EQ(t.changes, 4);
  EXPECT_EQ(t.Draw()[1], "║type a message…   ║");
}

TEST(TextArea, KeyCaptureSeesEveryKeyFirst) {
  Area t(20, 3);
  std::vector<KeyEvent> seen;
  t.a->SetInputCapture([&](const KeyEvent& k) {
    seen.push_back(k);
    return k.key == Key::Enter;
  });
  t.Type("a\nb");
  EXPECT_EQ(t.a->GetText(), "ab");
  EXPECT_EQ(seen.size(), 3u);
}

TEST(TextArea, OffsetAndInnerRect) {
  Area t(10, 4);  // inner 8 x 2
  EXPECT_EQ(t.a->InnerRect(), (Rect{1, 1, 8, 2}));
  t.Type("1\n2\n3\n4\n5");
  EXPECT_EQ(t.Draw()[1], "║4       ║");
  t.a->SetText("1\n2\n3\n4\n5");
  t.a->SetOffset(0, 0);
  EXPECT_EQ(t.Draw()[1], "║1       ║");
  EXPECT_EQ(t.a->GetOffset(), std::make_pair(0, 0));
  t.a->SetFocused(false);
  EXPECT_EQ(t.Draw()[0], "┌────────┐") << "single border without focus";
}

}  // namespace
}  // namespace tui
