#include "tui/input_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/capabilities.hpp"

namespace tui {
namespace {

using Clock = InputParser::Clock;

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
    InputParser p;
    EXPECT_EQ(decode(p, c.bytes), c.keys) << c.name;
  }
}

TEST(InputParser, EscapeWaitsForItsTimeOut) {
  InputParser p;
  std::vector<KeyEvent> keys;
  const auto sink = [&](const KeyEvent& k) { keys.push_back(k); };
  const auto t0 = Clock::now();
  p.Feed("\x1b", t0, sink);
  EXPECT_TRUE(keys.empty());
  ASSERT_TRUE(p.Deadline().has_value());
  p.Timeout(t0 + InputParser::kEscapeTimeout / 2, sink);
  EXPECT_TRUE(keys.empty());
  // The rest of a sequence that arrives in time completes it.
  p.Feed("[", t0 + std::chrono::milliseconds(5), sink);
  p.Feed("B", t0 + std::chrono::milliseconds(10), sink);
  EXPECT_EQ(keys, std::vector<KeyEvent>{K(Key::Down)});
  EXPECT_FALSE(p.Deadline().has_value());
  keys.clear();
  p.Feed("\x1b", t0, sink);
  p.Timeout(*p.Deadline(), sink);
  EXPECT_EQ(keys, std::vector<KeyEvent>{K(Key::Escape)});
}

TEST(InputParser, SequencesSplitAcrossReads) {
  InputParser p;
  std::vector<KeyEvent> keys;
  const auto sink = [&](const KeyEvent& k) { keys.push_back(k); };
  const std::string all = "\x1b[1;5Dé\x1b[6~";
  for (char c : all) p.Feed(std::string_view(&c, 1), Clock::now(), sink);
  EXPECT_EQ(keys, (std::vector<KeyEvent>{K(Key::Left, Mod::Ctrl), C(0xE9), K(Key::PgDn)}));
}

TEST(InputParser, TerminfoKeyStrings) {
  // A terminal whose Home key sends something of its own.
  InputParser p({{"\x1b[@H", K(Key::Home)}, {"\x1bOw", K(Key::End)}});
  EXPECT_EQ(decode(p, "\x1b[@H\x1bOw"), (std::vector<KeyEvent>{K(Key::Home), K(Key::End)}));
  InputParser x(Capabilities::Xterm().keys);
  EXPECT_EQ(decode(x, "\x1bOA\x1b[5~"), (std::vector<KeyEvent>{K(Key::Up), K(Key::PgUp)}));
}

}  // namespace
}  // namespace tui
