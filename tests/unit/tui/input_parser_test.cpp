/*
 * Feeds raw terminal bytes to an InputParser and compares the key events that come out. Time is
 * passed in as an argument, so the tests play out the wait after a lone ESC without sleeping. The
 * tables cover whole sequences, with and without a terminal's own key strings, and further tests
 * cover time-outs and input split between reads.
 */
#include "tui/input_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/capabilities.hpp"

namespace tui {
namespace {

using Clock = InputParser::Clock;

// With flush, time jumps to the end of the escape time-out, which releases input still held back,
// such as a lone ESC. Without it, only what the bytes settle by themselves is returned.
std::vector<KeyEvent> decode(InputParser& p, std::string_view bytes, bool flush = true) {
  std::vector<KeyEvent> keys;
  const auto now = Clock::now();
  p.Feed(bytes, now, [&](const KeyEvent& k) { keys.push_back(k); });
  if (flush)
    p.Timeout(now + InputParser::kEscapeTimeout, [&](const KeyEvent& k) { keys.push_back(k); });
  return keys;
}

KeyEvent K(Key k, Mod m = Mod::None) {
  return KeyEvent::Of(k, m);
}
KeyEvent C(char32_t r, Mod m = Mod::None) {
  return KeyEvent::Char(r, m);
}

TEST(InputParser, DecodesKeys) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> keys;
  };
  const Mod sc = Mod::Shift | Mod::Ctrl;
  // The modifier number in a sequence is 1 plus Shift 1, Alt 2 and Ctrl 4: "1;5C" is Ctrl, and
  // "1;6H" is 5 = Shift and Ctrl. Bad UTF-8 gives one U+FFFD per byte here, and the "(" after the
  // broken 0xC3 survives as a key. Some literals are split because a hex escape swallows following
  // hex digits: "\x1bb" would be read as one number.
  const Case cases[] = {
      {"text", "aZ", {C('a'), C('Z')}},
      {"utf-8", "é日😀", {C(0xE9), C(0x65E5), C(0x1F600)}},
      {"enter is CR", "\r", {K(Key::Enter)}},
      {"line feed is Ctrl+J", "\n", {C('j', Mod::Ctrl)}},
      {"ctrl letters", "\x01\x03\x17", {C('a', Mod::Ctrl), C('c', Mod::Ctrl), C('w', Mod::Ctrl)}},
      {"backspace DEL and ^H", "\x7f\x08", {K(Key::Backspace), K(Key::Backspace)}},
      {"tab", "\t", {K(Key::Tab)}},
      {"lone escape after time-out", "\x1b", {K(Key::Escape)}},
      {"alt+letter",
       "\x1b"
       "b",
       {C('b', Mod::Alt)}},
      {"alt+backspace", "\x1b\x7f", {K(Key::Backspace, Mod::Alt)}},
      {"arrows, normal mode",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {K(Key::Up), K(Key::Down), K(Key::Right), K(Key::Left)}},
      {"arrows, application mode", "\x1bOA\x1bOD", {K(Key::Up), K(Key::Left)}},
      {"home/end forms",
       "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {K(Key::Home), K(Key::End), K(Key::Home), K(Key::End), K(Key::Home), K(Key::End),
        K(Key::Home), K(Key::End)}},
      {"pages insert delete",
       "\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
       {K(Key::PgUp), K(Key::PgDn), K(Key::Insert), K(Key::Delete)}},
      {"modifiers",
       "\x1b[1;5C\x1b[1;2A\x1b[1;3D\x1b[5;5~\x1b[1;6H",
       {K(Key::Right, Mod::Ctrl), K(Key::Up, Mod::Shift), K(Key::Left, Mod::Alt),
        K(Key::PgUp, Mod::Ctrl), K(Key::Home, sc)}},
      {"alt via ESC prefix on a sequence", "\x1b\x1b[A", {K(Key::Up, Mod::Alt)}},
      {"double escape", "\x1b\x1b", {K(Key::Escape), K(Key::Escape)}},
      {"shift tab", "\x1b[Z", {K(Key::Backtab)}},
      {"function keys", "\x1bOP\x1b[15~\x1b[24~", {K(Key::F1), K(Key::F5), K(Key::F12)}},
      {"unknown sequences are dropped", "\x1b[?1;2c\x1b[200~x", {C('x')}},
      {"invalid UTF-8 becomes U+FFFD", "\xFF\xC3(\x80", {C(0xFFFD), C(0xFFFD), C('('), C(0xFFFD)}},
      {"truncated UTF-8 at the end", "\xE6\x97", {C(0xFFFD), C(0xFFFD)}},
      {"C1 byte",
       "\x9b"
       "A",
       {C(0xFFFD), C('A')}},
  };
  for (const Case& c : cases) {
    // A new parser for each case, so nothing pending can leak into the next one.
    InputParser p;
    EXPECT_EQ(decode(p, c.bytes), c.keys) << c.name;
  }
}

// The editing keys of the input box as terminals send them, with the table of a terminal's own
// key strings and without: Alt is an ESC in front, Ctrl+J a line feed apart from Enter's CR.
TEST(InputParser, EditingKeysAsTerminalsSendThem) {
  struct Case {
    const char* name;
    std::string bytes;
    KeyEvent key;
  };
  // Enter sends CR and Ctrl+J sends LF, so the two must stay apart. Backspace and Ctrl+H, on the
  // other hand, both end as Backspace.
  const Case cases[] = {
      {"alt+enter", "\x1b\r", K(Key::Enter, Mod::Alt)},
      {"ctrl+j", "\n", C('j', Mod::Ctrl)},
      {"enter", "\r", K(Key::Enter)},
      {"ctrl+left", "\x1b[1;5D", K(Key::Left, Mod::Ctrl)},
      {"ctrl+right", "\x1b[1;5C", K(Key::Right, Mod::Ctrl)},
      {"alt+b",
       "\x1b"
       "b",
       C('b', Mod::Alt)},
      {"alt+f",
       "\x1b"
       "f",
       C('f', Mod::Alt)},
      {"alt+d",
       "\x1b"
       "d",
       C('d', Mod::Alt)},
      {"alt+backspace", "\x1b\x7f", K(Key::Backspace, Mod::Alt)},
      {"backspace", "\x7f", K(Key::Backspace)},
      {"ctrl+h", "\x08", K(Key::Backspace)},
      {"delete", "\x1b[3~", K(Key::Delete)},
      {"ctrl+a", "\x01", C('a', Mod::Ctrl)},
      {"ctrl+b", "\x02", C('b', Mod::Ctrl)},
      {"ctrl+d", "\x04", C('d', Mod::Ctrl)},
      {"ctrl+e", "\x05", C('e', Mod::Ctrl)},
      {"ctrl+f", "\x06", C('f', Mod::Ctrl)},
      {"ctrl+k", "\x0b", C('k', Mod::Ctrl)},
      {"ctrl+u", "\x15", C('u', Mod::Ctrl)},
      {"ctrl+w", "\x17", C('w', Mod::Ctrl)},
      {"ctrl+y", "\x19", C('y', Mod::Ctrl)},
      {"home, CSI", "\x1b[H", K(Key::Home)},
      {"home, SS3", "\x1bOH", K(Key::Home)},
      {"home, VT", "\x1b[1~", K(Key::Home)},
      {"end, CSI", "\x1b[F", K(Key::End)},
      {"end, SS3", "\x1bOF", K(Key::End)},
      {"end, VT", "\x1b[4~", K(Key::End)},
      {"up", "\x1b[A", K(Key::Up)},
      {"down, SS3", "\x1bOB", K(Key::Down)},
  };
  for (const Case& c : cases) {
    InputParser plain;
    // The terminal's own key strings must not change the meaning of the common sequences, so both
    // parsers have to agree.
    InputParser xterm(Capabilities::Xterm().keys);
    EXPECT_EQ(decode(plain, c.bytes), std::vector<KeyEvent>{c.key}) << c.name;
    EXPECT_EQ(decode(xterm, c.bytes), std::vector<KeyEvent>{c.key}) << c.name << ", xterm";
    // Typed fast, between other keys.
    InputParser fast;
    // No flush here: the following "y" must neither be taken into the sequence nor be needed to
    // wait out a time-out. For Alt keys this means ESC and the next byte are joined at once.
    EXPECT_EQ(decode(fast, "x" + c.bytes + "y", false),
              (std::vector<KeyEvent>{C('x'), c.key, C('y')}))
        << c.name << ", between keys";
  }
}

TEST(InputParser, EscapeWaitsForItsTimeOut) {
  InputParser p;
  std::vector<KeyEvent> keys;
  const auto sink = [&](const KeyEvent& k) { keys.push_back(k); };
  const auto t0 = Clock::now();
  p.Feed("\x1b", t0, sink);
  EXPECT_TRUE(keys.empty());
  // A deadline exists while an ESC is held back, which tells the caller when to call Timeout.
  ASSERT_TRUE(p.Deadline().has_value());
  // Calling too early must change nothing; the ESC stays pending and can still begin a sequence.
  p.Timeout(t0 + InputParser::kEscapeTimeout / 2, sink);
  EXPECT_TRUE(keys.empty());
  // The rest of a sequence that arrives in time completes it.
  p.Feed("[", t0 + std::chrono::milliseconds(5), sink);
  p.Feed("B", t0 + std::chrono::milliseconds(10), sink);
  EXPECT_EQ(keys, std::vector<KeyEvent>{K(Key::Down)});
  // Once the sequence is complete nothing is pending, so there is no deadline left to wake up for.
  EXPECT_FALSE(p.Deadline().has_value());
  keys.clear();
  p.Feed("\x1b", t0, sink);
  // A call exactly at the deadline already counts as expired; a caller that sleeps until then
  // needs no second wake-up.
  p.Timeout(*p.Deadline(), sink);
  EXPECT_EQ(keys, std::vector<KeyEvent>{K(Key::Escape)});
}

TEST(InputParser, SequencesSplitAcrossReads) {
  InputParser p;
  std::vector<KeyEvent> keys;
  const auto sink = [&](const KeyEvent& k) { keys.push_back(k); };
  const std::string all = "\x1b[1;5Dé\x1b[6~";
  // Byte by byte, this cuts both the sequences and the two-byte "é" in the middle. Timeout is
  // never called, so each part has to wait for the rest.
  for (char c : all) p.Feed(std::string_view(&c, 1), Clock::now(), sink);
  EXPECT_EQ(keys, (std::vector<KeyEvent>{K(Key::Left, Mod::Ctrl), C(0xE9), K(Key::PgDn)}));
}

TEST(InputParser, TerminfoKeyStrings) {
  // A terminal whose Home key sends something of its own.
  InputParser p({{"\x1b[@H", K(Key::Home)}, {"\x1bOw", K(Key::End)}});
  // "@" would normally end a CSI sequence and leave "H" as text, so the terminal's own longer
  // string has to take precedence.
  EXPECT_EQ(decode(p, "\x1b[@H\x1bOw"), (std::vector<KeyEvent>{K(Key::Home), K(Key::End)}));
  // The table and the built-in decoding work side by side: an SS3 arrow and a CSI page key both
  // come out right.
  InputParser x(Capabilities::Xterm().keys);
  EXPECT_EQ(decode(x, "\x1bOA\x1b[5~"), (std::vector<KeyEvent>{K(Key::Up), K(Key::PgUp)}));
}

}  // namespace
}  // namespace tui
