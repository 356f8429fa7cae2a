// Hyperlinks: cells that name a link go out as OSC 8 around their text, and a text view's links
// keep their cells across wrapped rows; nothing but a valid target ever reaches the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator.hpp"
#include "tui/link_table.hpp"
#include "tui/text_view.hpp"
#include "tui/writer.hpp"

namespace tui {
namespace {

std::string osc8(std::uint32_t id, std::string_view target) {
  return "\x1b]8;id=" + std::to_string(id) + ";" + std::string(target) + "\x1b\\";
}
const std::string kEnd = "\x1b]8;;\x1b\\";

// `bytes` without CSI sequences: the text they write.
std::string written(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.substr(i, 2) != "\x1b[") {
      text += bytes[i];
      continue;
    }
    i += 2;
    while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7e)) ++i;
  }
  return text;
}

TEST(LinkTable, TakesOnlyPrintableAsciiTargets) {
  const struct {
    std::string target;
    bool valid;
  } cases[] = {
      {"https://example.org/a?b=c;d#e", true},
      {"http://[::1]:8080/x[1]", true},
      {"", false},
      {"https://a b", false},
      {"https://a\x1b]8;;\x1b\\", false},
      {"https://a\x07", false},
      {"https://a\x7f", false},
      {"https://\xc3\xa9", false},
      {"https://a\nb", false},
      {"https://a/" + std::string(2038, 'x'), true},  // 2048 bytes
      {"https://a/" + std::string(2039, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.target.substr(0, 40)));
    EXPECT_EQ(IsLinkTarget(c.target), c.valid);
    const std::uint32_t id = AddLink(c.target);
    EXPECT_EQ(id != 0, c.valid);
    if (c.valid) {
      EXPECT_EQ(LinkTarget(id), c.target);
    }
  }
  EXPECT_EQ(LinkTarget(0), "");
  EXPECT_EQ(LinkTarget(kMaxLinkId), "");
  const std::uint32_t a = AddLink("https://same.example/");
  const std::uint32_t b = AddLink("https://same.example/");
  EXPECT_NE(a, b) << "an id per link, not per target";
}

TEST(LinkWriter, OpensBeforeTheLinkedCellsAndClosesAfter) {
  const std::uint32_t id = AddLink("https://example.org/p");
  const Capabilities caps = Capabilities::Xterm();
  Frame f({20, 2});
  f.Print(0, 0, "go https://x now", {}, f.Bounds());
  for (int x = 3; x < 12; ++x) f.At(x, 0).SetLink(id);
  const std::string out = Diff(nullptr, f, caps);
  const std::size_t open = out.find(osc8(id, "https://example.org/p"));
  ASSERT_NE(open, std::string::npos) << ::testing::PrintToString(out);
  const std::size_t close = out.find(kEnd, open);
  ASSERT_NE(close, std::string::npos);
  const std::size_t text = open + osc8(id, "https://example.org/p").size();
  EXPECT_EQ(written(out.substr(text, close - text)), "https://x");
  EXPECT_EQ(out.find("\x1b]8;", close + kEnd.size()), std::string::npos) << "one link";

  testing::Emulator emu(20, 2);
  ASSERT_TRUE(emu.Feed(out)) << emu.error;
  EXPECT_EQ(emu.Row(0), "go https://x now    ");
  for (int x = 0; x < 20; ++x) {
    EXPECT_EQ(emu.Link(x, 0),
              x >= 3 && x < 12 ? "id=" + std::to_string(id) + " https://example.org/p" : "")
        << x;
  }

  // Unchanged: nothing. The link gone from the cells: they are written again, unlinked.
  EXPECT_EQ(Diff(&f, f, caps), "");
  Frame g = f;
  for (int x = 3; x < 12; ++x) g.At(x, 0).SetLink(0);
  const std::string again = Diff(&f, g, caps);
  EXPECT_NE(again.find("https://x"), std::string::npos);
  EXPECT_EQ(again.find("\x1b]8;"), std::string::npos);
}

TEST(LinkWriter, AnIdWithoutATargetWritesNoLink) {
  Frame f({10, 1});
  f.Print(0, 0, "plain", {}, f.Bounds());
  f.At(1, 0).SetLink(kMaxLinkId);  // never handed out
  const std::string out = Diff(nullptr, f, Capabilities::Xterm());
  EXPECT_NE(out.find("plain"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
}

// A view 12 wide (10 inner columns): the address wraps over three rows.
TEST(TextViewLinks, KeptAcrossWrappedRowsWithOneId) {
  auto v = std::make_shared<TextView>();
  v->SetBorder(true);
  v->SetRect({0, 0, 12, 7});
  const std::string text = "[gray]a[-] https://e.org/[x[]/long no\n";
  // The address as written: "[x[]" is the escape form of "[x]".
  const std::size_t from = text.find("https");
  const std::size_t to = text.find(" no");
  const TextView::Link links[] = {{from, to, "https://e.org/[x]/long"}};
  v->Write("before\n");
  v->Write(text, false, links);
  Frame f({12, 7});
  v->Draw(f);
  testing::Emulator emu(12, 7);
  ASSERT_TRUE(emu.Feed(Diff(nullptr, f, Capabilities::Xterm()))) << emu.error;
  const std::vector<std::string> rows = {"before    ", "a         ", "https://e.", "org/[x]/lo",
                                         "ng no     "};
  std::string label;
  int linked = 0;
  for (int y = 1; y <= 5; ++y) {
    EXPECT_EQ(emu.Row(y), "\u2502" + rows[static_cast<std::size_t>(y - 1)] + "\u2502");
    for (int x = 1; x <= 10; ++x) {
      const std::string& l = emu.Link(x, y);
      if (l.empty()) continue;
      ++linked;
      if (label.empty()) label = l;
      EXPECT_EQ(l, label) << "one link, one id, on every row";
    }
  }
  EXPECT_TRUE(label.starts_with("id=") && label.ends_with(" https://e.org/[x]/long")) << label;
  // Exactly the address's 22 cells: not the blank before it, not the one after it.
  EXPECT_EQ(linked, 22);
  EXPECT_TRUE(emu.Link(2, 2).empty());
  EXPECT_FALSE(emu.Link(1, 3).empty());
  EXPECT_FALSE(emu.Link(2, 5).empty());
  EXPECT_TRUE(emu.Link(3, 5).empty());
}

TEST(TextViewLinks, BadSpansAndTargetsAreLeftOut) {
  auto v = std::make_shared<TextView>();
  v->SetRect({0, 0, 30, 3});
  const std::string text = "one two\nthree\n";
  const TextView::Link links[] = {
      {0, 3, "https://ok.example/"},        // "one"
      {2, 5, "https://overlaps.example/"},  // before the end of the last one
      {4, 11, "https://across.example/"},   // "two\nthr": across a line feed
      {8, 13, "https://a b"},               // "three": no valid target
      {9, 99, "https://past.example/"},     // past the end
  };
  v->Write(text, false, links);
  Frame f({30, 3});
  v->Draw(f);
  testing::Emulator emu(30, 3);
  ASSERT_TRUE(emu.Feed(Diff(nullptr, f, Capabilities::Xterm()))) << emu.error;
  EXPECT_EQ(emu.Row(0).substr(0, 7), "one two");
  for (int x = 0; x < 30; ++x) {
    EXPECT_EQ(emu.Link(x, 0).empty(), x >= 3) << x;
    EXPECT_TRUE(emu.Link(x, 1).empty()) << x;
  }
}

}  // namespace
}  // namespace tui
