#include "tui/markup.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tui {
namespace {

const Style kBase{};
const Color kGray = Color::Palette(8);
const Color kRed = Color::Palette(9);
const Color kBlue = Color::Palette(12);
const Color kMint = Color::Rgb(0x72, 0xe3, 0xa6);

struct Piece {
  std::string text;
  Style style;
  friend bool operator==(const Piece&, const Piece&) = default;
};

std::vector<Piece> render(std::string_view markup, Style start = kBase) {
  std::vector<MarkupRun> runs;
  ParseMarkup(markup, start, kBase, runs);
  std::vector<Piece> out;
  for (const MarkupRun& r : runs) {
    if (!out.empty() && out.back().style == r.style) {
      out.back().text += r.text;
    } else {
      out.push_back({std::string(r.text), r.style});
    }
  }
  return out;
}

TEST(Markup, TagsSwitchStyles) {
  const Style bold{Color(), Color(), Attr::Bold};
  struct Case {
    const char* name;
    std::string markup;
    std::vector<Piece> shown;
  };
  const Case cases[] = {
      {"foreground name", "[gray]09:05[-] x", {{"09:05", {kGray, {}, {}}}, {" x", kBase}}},
      {"rgb foreground", "[#72e3a6]cup[-]", {{"cup", {kMint, {}, {}}}}},
      {"attributes only", "[::b]bob[-::-]: hi", {{"bob", bold}, {": hi", kBase}}},
      {"amber and bold",
       "[#f2b04f::b]@bob[-::-]",
       {{"@bob", {Color::Rgb(0xf2, 0xb0, 0x4f), {}, Attr::Bold}}}},
      {"empty field keeps", "[red]a[:blue]b", {{"a", {kRed, {}, {}}}, {"b", {kRed, kBlue, {}}}}},
      {"dash resets its part only",
       "[red:blue:b]a[-]b[::-]c",
       {{"a", {kRed, kBlue, Attr::Bold}}, {"b", {{}, kBlue, Attr::Bold}}, {"c", {{}, kBlue, {}}}}},
      {"reset keeps background",
       "[red:blue:b]a[-::-]b",
       {{"a", {kRed, kBlue, Attr::Bold}}, {"b", {{}, kBlue, {}}}}},
      {"letters add up, upper case removes",
       "[::bu]a[::B]b",
       {{"a", {{}, {}, Attr::Bold | Attr::Underline}}, {"b", {{}, {}, Attr::Underline}}}},
      {"style lasts across line feeds", "[red]a\nb", {{"a\nb", {kRed, {}, {}}}}},
      {"handle of the cup", "  |    |][-] ", {{"  |    |] ", kBase}}},
      {"escape form", "[red[]", {{"[red]", kBase}}},
      {"escape form, longer run", "[red[[]", {{"[red[]", kBase}}},
      {"not tags",
       "[] [日本] [a/b] a]b[c [red [ red] [#12345] [::x] [a:b:c:d]",
       {{"[] [日本] [a/b] a]b[c [red [ red] [#12345] [::x] [a:b:c:d]", kBase}}},
      {"unknown name shows as written", "[a]b]", {{"[a]b]", kBase}}},
      {"bracket before a tag", "[[red]x]", {{"[", kBase}, {"x]", {kRed, {}, {}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.markup), c.shown) << c.name;
}

TEST(Markup, StyleCarriesFromOneCallToTheNext) {
  Style s = kBase;
  std::vector<MarkupRun> runs;
  ParseMarkup("[red]a", s, kBase, runs);
  EXPECT_EQ(s.fg, kRed);
  EXPECT_EQ(render("b", s), (std::vector<Piece>{{"b", {kRed, {}, {}}}}));
  EXPECT_EQ(StyleAfter("x[gray]y[::b]", kBase, kBase), (Style{kGray, {}, Attr::Bold}));
}

TEST(Markup, EscapingMatchesTheWorkedExamples) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeMarkup(c.in), c.out) << c.in;
    EXPECT_EQ(ShownText(c.out), c.in) << c.in;
  }
}

// Any text, escaped, shows exactly as written and in the base style.
TEST(Markup, EscapedTextShowsAsWritten) {
  const std::vector<std::string> alphabet{"[", "[", "]", "]",  "r", "e", "d", ":",  "#",
                                          "-", "b", " ", "日", "f", "0", "/", "\n", "."};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    const auto pieces = render(EscapeMarkup(text));
    std::string shown;
    for (const Piece& p : pieces) {
      shown += p.text;
      ASSERT_EQ(p.style, kBase) << text;
    }
    ASSERT_EQ(shown, text);
  }
}

// A shown byte: where it is in the text, and its style.
struct Shown {
  std::size_t at;
  char byte;
  Style style;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// A cursor copied anywhere in the shown text and taken up again shows the rest exactly as the
// walk from the start does: long lines are laid out from the middle this way.
TEST(Markup, CursorResumesAnywhereInTheShownText) {
  const std::vector<std::string> alphabet{"[", "[", "]", "]", "r",  "e",     "d",   ":",
                                          "#", "-", "b", " ", "日", "[::b]", "[-]", "x"};
  // Every shown byte with its place in the text and its style, from the given cursor on; a
  // piece is used up a byte at a time so that the cursor is copied at every shown byte.
  const auto walkFrom = [](std::string_view text, MarkupCursor c,
                           std::vector<MarkupCursor>* copies) {
    std::vector<Shown> out;
    while (c.Fill(text, kBase)) {
      if (copies != nullptr) copies->push_back(c);
      out.push_back({c.at, text[c.at], c.style});
      ++c.at;
    }
    return out;
  };
  std::mt19937 rng(11);
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    if (n % 2 == 0) text = EscapeMarkup(text);
    std::vector<MarkupCursor> copies;
    const std::vector<Shown> all = walkFrom(text, MarkupCursor::Start(kBase), &copies);
    std::string shown;
    for (const Shown& s : all) shown += s.byte;
    ASSERT_EQ(shown, ShownText(text)) << text;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const std::vector<Shown> rest = walkFrom(text, copies[i], nullptr);
      ASSERT_EQ(rest, std::vector<Shown>(all.begin() + static_cast<std::ptrdiff_t>(i), all.end()))
          << text << " from shown byte " << i;
    }
  }
}

// Pieces stop after a few KiB of plain text so that a long line is never scanned whole for a
// few rows of it; they stop at the same places whatever the size of the text after them.
TEST(Markup, CursorLooksOnlyAFewKibAhead) {
  const std::string text = "[red]" + std::string(1 << 20, 'a') + "[-]";
  MarkupCursor c = MarkupCursor::Start(kBase);
  ASSERT_TRUE(c.Fill(text, kBase));
  EXPECT_EQ(c.at, 5u);
  EXPECT_TRUE(c.soft);
  EXPECT_LE(c.end - c.at, 64u * 1024);
  EXPECT_EQ(c.style.fg, kRed);
  std::size_t pieces = 0;
  std::size_t bytes = 0;
  while (c.Fill(text, kBase)) {
    ++pieces;
    bytes += c.end - c.at;
    c.at = c.end;
  }
  EXPECT_EQ(bytes, 1u << 20);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(c.style, kBase) << "the final tag applies";
}

TEST(Markup, EscapedSizeAndAppend) {
  for (const std::string text : {"", "plain", "[red]", "[a]b][c[[]x[", "[[red]]"}) {
    std::string out = "<";
    AppendEscaped(out, text);
    EXPECT_EQ(out, "<" + EscapeMarkup(text));
    EXPECT_EQ(EscapedSize(text), EscapeMarkup(text).size());
  }
}

}  // namespace
}  // namespace tui
