/*
 * Drives a text area through its public calls and compares the text, the byte offset of the
 * cursor, the line widths and the drawn rows with literal values. Most tests build an Area, which
 * holds a focused text area, a frame of the same size and a counter of change callbacks. Input
 * goes in as single keys or through SetText, and results come from the area itself or from the
 * frame after a draw. The table-driven tests build a new Area for each case, so neither killed
 * text nor change counts carry over. Offsets are in bytes while widths are in columns, so the same
 * text gives different numbers for each.
 */
#include "tui/text_area.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tui {
namespace {

// The change callback keeps a pointer to this object, so an Area has to stay where it was built: a
// copy would share the text area and leave the count going to the original.
struct Area {
  std::shared_ptr<TextArea> a = std::make_shared<TextArea>();
  Frame frame;
  int changes = 0;
  // A border takes one cell on each side, so a width of 7 leaves 5 columns for text. The callback
  // goes in last, after the border, the rectangle and the focus are set.
  Area(int w, int h, bool border = true) : frame(Size{w, h}) {
    a->SetBorder(border);
    a->SetRect({0, 0, w, h});
    a->SetFocused(true);
    a->SetChangedFunc([this] { ++changes; });
  }
  // Sends one key per code point, not per cluster, so a combining mark arrives as a key of its
  // own, as from a terminal. A line feed becomes Enter. For "a日" the loop removes 1 byte, then 3.
  void Type(std::string_view s) {
    while (!s.empty()) {
      const common::Decoded d = common::DecodeUtf8(s);
      a->HandleKey(d.cp == '\n' ? KeyEvent::Of(Key::Enter) : KeyEvent::Char(d.cp));
      s.remove_prefix(d.size);
    }
  }
  // What HandleKey returns is dropped; tests look only at the state afterwards.
  void Keys(std::initializer_list<KeyEvent> keys) {
    for (const KeyEvent& k : keys) a->HandleKey(k);
  }
  // Returns whole rows, borders and trailing blanks included, so expected strings must be padded
  // to the full width. Drawing also leaves the cursor position in the frame, which is why some
  // tests draw before they read it.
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

// The text is typed, so the cursor starts at its end. Offsets count bytes: "a日b" is 5 bytes long,
// and two steps left go from 5 to 4 to 1, over the three bytes of the wide character at once.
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

// The text and the cursor written as one string, the cursor as "|".
struct Marked {
  std::string text;
  std::size_t cursor;
};
// The text may hold no other "|", as the first one is taken for the cursor. Its position is also
// the cursor's byte offset, because nothing before it is removed: "日|本" gives 3. Without a mark,
// erase throws std::out_of_range.
Marked unmark(std::string_view marked) {
  const std::size_t at = marked.find('|');
  std::string text(marked);
  text.erase(at, 1);
  return {text, at};
}
// The inverse of unmark. The cursor may equal the text's length, but substr throws beyond that.
std::string mark(const std::string& text, std::size_t cursor) {
  return text.substr(0, cursor) + "|" + text.substr(cursor);
}

// For ASCII only: where char is signed, a byte above 0x7F would widen to a huge code point.
KeyEvent Alt(char c) {
  return KeyEvent::Char(static_cast<char32_t>(c), Mod::Alt);
}

// Each editing key on texts with wide characters, emoji (a skin-tone sequence, a flag) and a
// combining mark: none of them is ever split.
TEST(TextArea, ReadlineKeysOnClusters) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<KeyEvent> keys;
    std::string after;
  };
  // Yanking leaves the killed text in place, so pressing this twice inserts it twice.
  const KeyEvent ctrlY = KeyEvent::Ctrl('y');
  // Ctrl+W stops only at blanks, while Alt+Backspace also stops at punctuation: "say 日本-語👍🏽"
  // becomes "say " with the first and "say 日本-" with the second. Kills in a row build one text in
  // reading order: a backward kill goes in front of what is held, a forward one behind it. From "a
  // b 日本", two Ctrl+W take "日本" and then "b ", so the yank gives back "b 日本". Any other key
  // between them starts afresh, and only the later kill is yanked.
  const Case cases[] = {
      {"ctrl+a: start of the line",
       "日本\nfox 👍🏽 ju|mps",
       {KeyEvent::Ctrl('a')},
       "日本\n|fox 👍🏽 jumps"},
      {"home", "日本\nfox 👍🏽 ju|mps\nx", {K(Key::Home)}, "日本\n|fox 👍🏽 jumps\nx"},
      {"ctrl+e: end of the line",
       "日|本 👍🏽\nfox",
       {KeyEvent::Ctrl('e')},
       "日本 👍🏽|\nfox"},
      {"end", "a\n日|本 👍🏽\nfox", {K(Key::End)}, "a\n日本 👍🏽|\nfox"},
      {"ctrl+home / ctrl+end: the whole text",
       "a\n日|本\nb",
       {K(Key::Home, Mod::Ctrl)},
       "|a\n日本\nb"},
      {"ctrl+end", "a\n日|本\nb", {K(Key::End, Mod::Ctrl)}, "a\n日本\nb|"},
      {"ctrl+b over an emoji", "日本👍🏽|x", {KeyEvent::Ctrl('b')}, "日本|👍🏽x"},
      {"left over a wide character", "日本|👍🏽x", {K(Key::Left)}, "日|本👍🏽x"},
      {"left over a flag", "a🇫🇷|b", {K(Key::Left)}, "a|🇫🇷b"},
      {"ctrl+f over a wide character", "日|本👍🏽", {KeyEvent::Ctrl('f')}, "日本|👍🏽"},
      {"right over an emoji", "日本|👍🏽x", {K(Key::Right)}, "日本👍🏽|x"},
      {"right at the end", "日本|", {K(Key::Right)}, "日本|"},
      {"alt+b: back over a word",
       "hello 日本語, 👍🏽 wörld|",
       {Alt('b')},
       "hello 日本語, 👍🏽 |wörld"},
      {"alt+b: emoji and punctuation are not words",
       "hello 日本語, 👍🏽 wörld|",
       {Alt('b'), Alt('b')},
       "hello |日本語, 👍🏽 wörld"},
      {"ctrl+left",
       "hello 日本語, 👍🏽 |wörld",
       {K(Key::Left, Mod::Ctrl)},
       "hello |日本語, 👍🏽 wörld"},
      {"alt+f: to the end of the word",
       "|hello 日本語, 👍🏽 x",
       {Alt('f')},
       "hello| 日本語, 👍🏽 x"},
      {"alt+f twice",
       "|hello 日本語, 👍🏽 x",
       {Alt('f'), Alt('f')},
       "hello 日本語|, 👍🏽 x"},
      {"ctrl+right over an emoji",
       "日本語|, 👍🏽 x",
       {K(Key::Right, Mod::Ctrl)},
       "日本語, 👍🏽 x|"},
      {"a combining mark belongs to the word", "|cafe\u0301 x", {Alt('f')}, "cafe\u0301| x"},
      {"ctrl+d deletes a wide character", "日|本👍🏽", {KeyEvent::Ctrl('d')}, "日|👍🏽"},
      {"delete deletes an emoji", "日本|👍🏽x", {K(Key::Delete)}, "日本|x"},
      {"delete at the end of a line joins the next", "ab|\ncd", {K(Key::Delete)}, "ab|cd"},
      {"ctrl+d at the end does nothing", "日本|", {KeyEvent::Ctrl('d')}, "日本|"},
      {"backspace deletes an emoji", "日本👍🏽|x", {K(Key::Backspace)}, "日本|x"},
      {"backspace deletes a flag", "a🇫🇷|b", {K(Key::Backspace)}, "a|b"},
      {"backspace takes the combining mark with its letter",
       "cafe\u0301|!",
       {K(Key::Backspace)},
       "caf|!"},
      {"ctrl+w: back to the blank", "say 日本-語👍🏽|", {KeyEvent::Ctrl('w')}, "say |"},
      {"ctrl+w: over blanks first", "say 日本  |", {KeyEvent::Ctrl('w')}, "say |"},
      {"ctrl+w: a line feed is a blank", "ab\n日本|", {KeyEvent::Ctrl('w')}, "ab\n|"},
      {"alt+backspace: the word before",
       "say 日本-語👍🏽|",
       {K(Key::Backspace, Mod::Alt)},
       "say 日本-|"},
      {"alt+d: the word after", "say| 日本👍🏽", {Alt('d')}, "say|👍🏽"},
      {"alt+d inside a word", "日|本-語 x", {Alt('d')}, "日|-語 x"},
      {"ctrl+u: to the start of the line",
       "one\n日本 👍🏽|two",
       {KeyEvent::Ctrl('u')},
       "one\n|two"},
      {"ctrl+u at the start of a line", "one\n|two", {KeyEvent::Ctrl('u')}, "one\n|two"},
      {"ctrl+k: to the end of the line",
       "one\n日|本 👍🏽\nthree",
       {KeyEvent::Ctrl('k')},
       "one\n日|\nthree"},
      {"ctrl+k at the end of a line takes the line feed",
       "one|\ntwo",
       {KeyEvent::Ctrl('k')},
       "one|two"},
      {"ctrl+y: what ctrl+w took",
       "say 日本👍🏽|",
       {KeyEvent::Ctrl('w'), KeyEvent::Ctrl('a'), ctrlY},
       "日本👍🏽|say "},
      {"ctrl+y: what ctrl+u took",
       "日本 👍🏽|x",
       {KeyEvent::Ctrl('u'), K(Key::End), ctrlY},
       "x日本 👍🏽|"},
      {"ctrl+y: what ctrl+k took",
       "a|日本\nb",
       {KeyEvent::Ctrl('k'), ctrlY, ctrlY},
       "a日本日本|\nb"},
      {"ctrl+y: what alt+d took", "|日本 x", {Alt('d'), K(Key::End), ctrlY}, " x日本|"},
      {"ctrl+y: what alt+backspace took",
       "x 日本👍🏽|",
       {K(Key::Backspace, Mod::Alt), K(Key::Home), ctrlY},
       "日本👍🏽|x "},
      {"kills in a row are yanked together",
       "a b 日本|",
       {KeyEvent::Ctrl('w'), KeyEvent::Ctrl('w'), ctrlY},
       "a b 日本|"},
      {"forward kills in a row too",
       "|ab cd ef",
       {Alt('d'), Alt('d'), K(Key::End), ctrlY},
       " efab cd|"},
      {"a move ends the row of kills",
       "a b 日本|",
       {KeyEvent::Ctrl('w'), K(Key::Left), KeyEvent::Ctrl('w'), K(Key::End), ctrlY},
       "a  b|"},
      {"a deleted character ends the row of kills",
       "ab cd|",
       {KeyEvent::Ctrl('w'), K(Key::Backspace), KeyEvent::Ctrl('w'), ctrlY},
       "ab|"},
      {"ctrl+y with nothing killed", "ab|", {ctrlY}, "ab|"},
      {"ctrl+j: a line feed", "日本|👍🏽", {KeyEvent::Ctrl('j')}, "日本\n|👍🏽"},
      {"enter, and alt+enter: a line feed",
       "日|本",
       {K(Key::Enter), K(Key::Enter, Mod::Alt)},
       "日\n\n|本"},
      {"alt and a letter without a use type nothing", "ab|", {Alt('x'), Alt('.')}, "ab|"},
      {"a letter typed before a combining mark joins it",
       "|\u0301x",
       {KeyEvent::Char('e')},
       "e\u0301|x"},
      {"a deleted line feed joins a mark to its letter",
       "a|\n\u0301b",
       {K(Key::Delete)},
       "a\u0301|b"},
      {"and so does backspace", "a\n|\u0301b", {K(Key::Backspace)}, "a\u0301|b"},
      {"a skin tone typed after its emoji", "👍|x", {KeyEvent::Char(0x1F3FD)}, "👍🏽|x"},
  };
  for (const Case& c : cases) {
    Area t(12, 5);
    const Marked before = unmark(c.before);
    // Set rather than typed, so that the cursor can start in the middle of the text.
    t.a->SetText(before.text, before.cursor);
    // SetText moves an offset inside a cluster back to its start. A case with its mark in such a
    // place stops the test here, before any key could give a misleading result.
    ASSERT_EQ(mark(t.a->GetText(), t.a->CursorByte()), c.before) << c.name;
    for (const KeyEvent& k : c.keys) t.a->HandleKey(k);
    EXPECT_EQ(mark(t.a->GetText(), t.a->CursorByte()), c.after) << c.name;
  }
}

TEST(TextArea, SetTextPutsTheCursorAtAClusterStart) {
  const std::string text = "a日👍🏽";  // 1 + 3 + 8 bytes
  // Pairs of the offset asked for and the one expected. Clusters start at 0, 1 and 4, and the text
  // ends at 12: 9 lies inside the emoji and goes back to 4, while 99 is cut to 12.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1},  {2, 1},   {3, 1},  {4, 4},
                                                       {9, 4}, {11, 4}, {12, 12}, {99, 12}};
  for (const auto& [asked, at] : cases) {
    Area t(20, 3);
    t.a->SetText(text, asked);
    EXPECT_EQ(t.a->CursorByte(), at) << asked;
    // One call is one change, even when the offset had to be moved.
    EXPECT_EQ(t.changes, 1);
  }
}

TEST(TextArea, LineWidthsAndRows) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> widths;
    std::size_t rows;  // at an inner width of 5
  };
  // A line feed at the end opens an empty line of width 0. A line of 8 columns takes two rows of
  // 5, and "日本語" takes two as well, since its third character would need columns 5 and 6.
  const Case cases[] = {
      {"", {0}, 1},
      {"abcdefgh", {8}, 2},
      {"abcde", {5}, 2},  // a full row and one for the cursor
      {"日本\n\nabc", {4, 0, 3}, 3},
      {"ab\n", {2, 0}, 2},
      {"abcde\nx", {5, 1}, 2},
      {"日本語\n👍🏽e\u0301", {6, 3}, 3},
  };
  for (const Case& c : cases) {
    Area t(7, 5);
    t.a->SetText(c.text, c.text.size());
    std::vector<std::int64_t> widths;
    t.a->ForEachLineWidth([&](std::int64_t w) { widths.push_back(w); });
    EXPECT_EQ(widths, c.widths) << c.text;
    EXPECT_EQ(t.a->RowCount(), c.rows) << c.text;
    // The cursor was set at the end of the text, so it must be on the last row, counted from 0.
    EXPECT_EQ(t.a->CursorRow(), c.rows - 1) << c.text;
  }
  // Kept as the text is edited.
  Area t(7, 5);
  t.Type("ab");
  t.Keys({KeyEvent::Ctrl('j')});
  t.Type("日本語");
  std::vector<std::int64_t> widths;
  t.a->ForEachLineWidth([&](std::int64_t w) { widths.push_back(w); });
  EXPECT_EQ(widths, (std::vector<std::int64_t>{2, 6}));
  // "ab" is row 0 and "日本語" wraps onto rows 1 and 2, with the cursor behind its last character.
  EXPECT_EQ(t.a->CursorRow(), 2u);
  // Home goes to the start of the line, not of the wrapped row. Only from there does Backspace
  // remove the line feed and join both lines to a width of 2 + 6 = 8.
  t.Keys({K(Key::Home), K(Key::Backspace)});
  widths.clear();
  t.a->ForEachLineWidth([&](std::int64_t w) { widths.push_back(w); });
  EXPECT_EQ(widths, (std::vector<std::int64_t>{8}));
  EXPECT_EQ(t.a->CursorRow(), 0u);
}

TEST(TextArea, WrapsAtClustersAndMovesAcrossWrappedRows) {
  Area t(7, 5);  // inner width 5
  t.Type("abcdefgh");
  EXPECT_EQ(t.Draw()[1], "║abcde║");
  EXPECT_EQ(t.Draw()[2], "║fgh  ║");
  // Frame coordinates include the border: three columns into the second inner row is x = 1 + 3, y
  // = 2.
  EXPECT_EQ(t.frame.cursor, std::make_pair(4, 2));
  t.Keys({K(Key::Up)});
  // Up keeps the column across a soft break: column 3 of "fgh" leads to column 3 of "abcde", which
  // is byte 3.
  EXPECT_EQ(t.a->CursorByte(), 3u);
  // Offset 5 could be drawn behind "e" or before "f", as no character separates the two places.
  t.a->SetText("abcdefgh", 5);
  t.Draw();
  EXPECT_EQ(t.frame.cursor, std::make_pair(1, 2)) << "a soft break belongs to the next row";
  // A text exactly as wide as the box already gets a second row for the cursor.
  Area u(7, 5);
  // Seven bytes but five columns: fullness is measured in columns.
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
  // Each typed character reports a change of its own.
  EXPECT_EQ(t.changes, 2);
  t.Keys({K(Key::Left), K(Key::Home), K(Key::Up)});
  EXPECT_EQ(t.changes, 2) << "moves are not changes";
  t.a->SetText("new text");
  EXPECT_EQ(t.changes, 3);
  // Without an offset, SetText puts the cursor at the start.
  EXPECT_EQ(t.a->CursorByte(), 0u);
  t.a->SetText("");
  EXPECT_EQ(t.changes, 4);
  // The placeholder depends on the text being empty now, so it returns after text was typed and
  // removed.
  EXPECT_EQ(t.Draw()[1], "║type a message…   ║");
}

TEST(TextArea, KeyCaptureSeesEveryKeyFirst) {
  Area t(20, 3);
  std::vector<KeyEvent> seen;
  t.a->SetInputCapture([&](const KeyEvent& k) {
    seen.push_back(k);
    // Returning true consumes the key, so Enter is seen here but inserts no line feed.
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
  // This also takes the cursor back to the first line, which is in view at the offset set next.
  t.a->SetText("1\n2\n3\n4\n5");
  t.a->SetOffset(0, 0);
  EXPECT_EQ(t.Draw()[1], "║1       ║");
  EXPECT_EQ(t.a->GetOffset(), std::make_pair(0, 0));
  t.a->SetFocused(false);
  EXPECT_EQ(t.Draw()[0], "┌────────┐") << "single border without focus";
}

}  // namespace
}  // namespace tui
