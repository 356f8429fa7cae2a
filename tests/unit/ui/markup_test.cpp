/*
 * Checks the functions that turn senders, bodies, notices and counts into markup text, by
 * comparing whole strings byte for byte. Escaping is the base: format, noticeLine and welcomeBlock
 * must escape the text they are given while their own tags stay live. It is therefore tested
 * twice, by hand-picked cases and against a regular expression. Times are passed in as arguments
 * except in the one test that reads the local clock.
 */
#include "ui/markup.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace ui {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

// A bracketed run is escaped by putting "[" before its closing "]", and only if it holds at least
// one character of the tag set. So "[]" and "[a/b]" stay as they are, and an already escaped
// "[red[]" gains one more "[".
TEST(EscapeTags, WorkedExamples) {
  const std::vector<EscapeCase> cases = {
      {"[red]", "[red[]"},
      {"x [#ff0000::b]y", "x [#ff0000::b[]y"},
      {"[-]", "[-[]"},
      {"[red[]", "[red[[]"},
      {"[[red]]", "[[red[]]"},
      {"[ab[c]", "[ab[c[]"},
      {"[a]b]", "[a[]b]"},
      {"[a b]", "[a b[]"},
      {"[]", "[]"},
      {"[日本]", "[日本]"},
      {"[a/b]", "[a/b]"},
      {"a]b[c", "a]b[c"},
      {"[red", "[red"},
      {"", ""},
      {"[red]hello[-]", "[red[]hello[-[]"},
      {"[red[[[]", "[red[[[[]"},
      {"[\"#_,;: -.]", "[\"#_,;: -.[]"},
      {"[a]\xff[b]", "[a[]\xff[b[]"},
      {std::string("[a\0b]", 5), std::string("[a\0b]", 5)},
      {"[[[x]", "[[[x[]"},
      {"[x[y]z]", "[x[y[]z]"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeTags(c.in), c.out) << c.in;
}

// The scanner must agree with the regular expression it stands for, on any bytes.
TEST(EscapeTags, AgreesWithTheRegularExpression) {
  // Latin-1 makes RE2 treat each byte as one character, so stray bytes such as 0xff are compared
  // too instead of being judged as UTF-8.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 piece(R"((\[[a-zA-Z0-9_,;: \-\."#]+\[*)\])", latin1);
  ASSERT_TRUE(piece.ok());
  // Brackets are repeated so that tag-like runs turn up often in texts of at most 15 bytes.
  const std::string alphabet = "[[[]]]ab:- #/\xe6\x97\xa5\xff";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const auto len = rng() % 16;
    for (unsigned i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::string want = text;
    RE2::GlobalReplace(&want, piece, R"(\1[])");
    ASSERT_EQ(escapeTags(text), want) << text;
  }
}

// The colour is the palette entry at the hash modulo 12: for bob, 0x86c6a0d4 % 12 is 8. Case is
// not folded, so bob and Bob get different colours.
TEST(AliasColor, HashesRawBytes) {
  struct Case {
    std::string name;
    std::string colour;
  };
  const std::vector<Case> cases = {
      {"alice", "#7fb3d5"},  // 0x872213e7, index 11
      {"bob", "#c678dd"},    // 0x86c6a0d4, index 8
      {"Bob", "#4fd6a0"},    // 0xebcba174, index 4
      {"", "#e5a04b"},       // offset basis, index 1
      {"a", std::string(aliasPalette[0xe40c292cu % 12])},
  };
  for (const auto& c : cases) EXPECT_EQ(aliasColor(c.name), c.colour) << c.name;
}

TEST(AliasColor, EveryColourIsSevenLowerCaseHexCharacters) {
  const RE2 shape("#[0-9a-f]{6}");
  for (int i = 0; i < 500; ++i) {
    const std::string name = "user" + std::to_string(i);
    EXPECT_TRUE(RE2::FullMatch(aliasColor(name), shape)) << name;
  }
}

// A fixed time keeps the expected lines independent of the clock.
constexpr ClockTime kAt{9, 5};

TEST(Format, ExactPieces) {
  struct Case {
    std::string sender, body;
    bool self, mention;
    std::string line;
  };
  // One's own name is bold instead of coloured, and a mention wraps the whole body in amber bold.
  // The colour comes from the raw sender, before escaping, as the "[red]x" case shows.
  const std::vector<Case> cases = {
      {"alice", "hi [bob]", false, false, "[gray]09:05[-] [#7fb3d5]alice[-::-]: hi [bob[]"},
      {"bob", "see you", true, false, "[gray]09:05[-] [::b]bob[-::-]: see you"},
      {"alice", "@bob look", false, true,
       "[gray]09:05[-] [#7fb3d5]alice[-::-]: [#f2b04f::b]@bob look[-::-]"},
      {"", "body", false, false, "[gray]09:05[-] [#e5a04b][-::-]: body"},
      {"[red]x", "[red]hello[-]", false, false,
       "[gray]09:05[-] [" + std::string(aliasColor("[red]x")) + "][red[]x[-::-]: [red[]hello[-[]"},
      {"bob", "two\nrows", false, true,
       "[gray]09:05[-] [#c678dd]bob[-::-]: [#f2b04f::b]two\nrows[-::-]"},
      {"me", "  hi  ", true, false, "[gray]09:05[-] [::b]me[-::-]:   hi  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.sender, c.body, c.self, c.mention, kAt), c.line) << c.sender;
  }
}

TEST(Format, TimeStampIsTwoDigitsOnA24HourClock) {
  // The first 15 characters are the stamp: 6 for "[gray]", 5 for the time, 3 for "[-]" and the
  // blank.
  EXPECT_EQ(format("a", "b", true, false, {0, 0}).substr(0, 15), "[gray]00:00[-] ");
  EXPECT_EQ(format("a", "b", true, false, {23, 59}).substr(0, 15), "[gray]23:59[-] ");
}

TEST(Format, ReadsTheLocalClockAtTheCall) {
  // Retry across a minute boundary rather than flake on it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ClockTime before = localTime();
    const std::string line = format("a", "b", false, false);
    const ClockTime after = localTime();
    // Equal readings on both sides mean that format saw the same minute in between.
    if (before.hour != after.hour || before.minute != after.minute) continue;
    EXPECT_EQ(line, format("a", "b", false, false, before));
    return;
  }
  FAIL() << "clock kept changing";
}

TEST(NoticeLine, GrayEscapedAndReset) {
  EXPECT_EQ(noticeLine("* trusted"), "[gray]* trusted[-]");
  // One pair of tags spans all rows, and a final newline stays inside it.
  EXPECT_EQ(noticeLine("one\n[red]two\n"), "[gray]one\n[red[]two\n[-]");
  EXPECT_EQ(noticeLine(""), "[gray][-]");
}

// Without its tags each cell is 10 columns wide, blanks included, so the texts beside the art line
// up.
TEST(WelcomeArt, CellsAreFixedMarkup) {
  EXPECT_EQ(welcomeArt[0], "[#f2b04f]   ( ([-]    ");
  EXPECT_EQ(welcomeArt[1], "[#72e3a6]  .____.[-]  ");
  EXPECT_EQ(welcomeArt[2], "[#72e3a6]  |    |][-] ");
  EXPECT_EQ(welcomeArt[3], "[#72e3a6]  \\____/[-]  ");
}

// There are four rows whatever the number of texts: missing ones leave an empty gray pair, and
// those after the fourth are dropped. The texts are escaped, the art is not.
TEST(WelcomeBlock, RowsPerCellThenAnEmptyLine) {
  const std::string art0(welcomeArt[0]), art1(welcomeArt[1]), art2(welcomeArt[2]),
      art3(welcomeArt[3]);
  struct Case {
    std::vector<std::string> texts;
    std::string block;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"},
       art0 + "  [gray]a[-]\n" + art1 + "  [gray]b[-]\n" + art2 + "  [gray]c[-]\n" + art3 +
           "  [gray]d[-]\n\n"},
      {{"one", "[red]two"},
       art0 + "  [gray]one[-]\n" + art1 + "  [gray][red[]two[-]\n" + art2 + "  [gray][-]\n" + art3 +
           "  [gray][-]\n\n"},
      {{"1", "2", "3", "4", "5", "6"},
       art0 + "  [gray]1[-]\n" + art1 + "  [gray]2[-]\n" + art2 + "  [gray]3[-]\n" + art3 +
           "  [gray]4[-]\n\n"},
      {{},
       art0 + "  [gray][-]\n" + art1 + "  [gray][-]\n" + art2 + "  [gray][-]\n" + art3 +
           "  [gray][-]\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(welcomeBlock(c.texts), c.block);
}

// The mention part is left out at zero and takes its plural from two on.
TEST(UnreadLabel, CountsAndMentionsOnlyWhenAny) {
  struct Case {
    std::size_t lines, mentions;
    std::string label;
  };
  const std::vector<Case> cases = {
      {1, 0, " \u25bc 1 new "},
      {12, 0, " \u25bc 12 new "},
      {12, 1, " \u25bc 12 new \u00b7 1 mention "},
      {3, 2, " \u25bc 3 new \u00b7 2 mentions "},
  };
  for (const auto& c : cases) EXPECT_EQ(unreadLabel(c.lines, c.mentions), c.label);
}

}  // namespace
}  // namespace ui
