/*
 * Checks how a terminal's entry and environment become a Capabilities value. One test covers the
 * errors for an empty and an unknown name, one loads a real entry, and one calls ChooseColorMode
 * directly, so its cases need no installed entry.
 */
#include "tui/capabilities.hpp"

#include <gtest/gtest.h>

#include "tui/terminal_screen.hpp"
#include "tui/terminfo.hpp"

namespace tui {
namespace {

TEST(Capabilities, TerminalEntryErrors) {
  auto empty = NewTerminalScreen({.term = std::string()});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "terminal entry not found: term not set");
  // The empty name wraps the plain "not found" error as its cause, so the detail "term not set"
  // does not hide the underlying kind of failure.
  ASSERT_NE(empty.error().Cause(), nullptr);
  EXPECT_EQ(empty.error().Cause()->Message(), "terminal entry not found");

  auto unknown = NewTerminalScreen({.term = std::string("no-such-terminal-xyz")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "terminal entry not found");
}

TEST(Capabilities, ReadFromTerminfo) {
  auto caps = LoadCapabilities("xterm-256color", -1, ColorEnv{});
  ASSERT_TRUE(caps.has_value()) << caps.error().Message();
  EXPECT_EQ(caps->colors, 256);
  EXPECT_EQ(caps->colorMode, ColorMode::Palette256);
  // Row and column are passed counting from 0, while the terminal counts from 1: 4 and 9 come out
  // as 5 and 10.
  EXPECT_EQ(caps->Format(caps->cup, 4, 9), "\x1b[5;10H");
  EXPECT_FALSE(caps->csr.empty());
  bool pgUp = false;
  for (const auto& [bytes, key] : caps->keys)
    pgUp = pgUp || (bytes == "\x1b[5~" && key.key == Key::PgUp);
  EXPECT_TRUE(pgUp);
}

TEST(Capabilities, ColourModeFromEnvironment) {
  struct Case {
    int colors;
    bool rgb;
    ColorEnv env;
    ColorMode mode;
  };
  // A filled noColor beats everything, even rgb with "truecolor". Next come the two known
  // colorterm words or rgb, then the colour count. "yes" is no known word, so 256 colours decide
  // there.
  const Case cases[] = {
      {256, false, {"truecolor", ""}, ColorMode::TrueColor},
      {256, false, {"24bit", ""}, ColorMode::TrueColor},
      {8, true, {"", ""}, ColorMode::TrueColor},
      {256, false, {"", ""}, ColorMode::Palette256},
      {256, false, {"yes", ""}, ColorMode::Palette256},
      {8, false, {"", ""}, ColorMode::Ansi16},
      {16, false, {"", ""}, ColorMode::Ansi16},
      {256, true, {"truecolor", "1"}, ColorMode::None},
      {-1, false, {"", ""}, ColorMode::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseColorMode(c.colors, c.rgb, c.env), c.mode)
        << c.colors << " " << c.env.colorterm << " " << c.env.noColor;
  }
}

}  // namespace
}  // namespace tui
