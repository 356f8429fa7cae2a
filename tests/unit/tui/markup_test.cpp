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

}  // namespace
}  // namespace tui
