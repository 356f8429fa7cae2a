// Focus reports and the window title: which terminals get them, how reports are decoded, and
// how the event loop hands them on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tui/app.hpp"
#include "tui/capabilities.hpp"
#include "tui/input_parser.hpp"
#include "tui/sim_screen.hpp"
#include "tui/terminfo.hpp"
#include "tui/text_area.hpp"

namespace tui {
namespace {

// Keys as text ("a", "Alt+[", "Esc") and focus reports ("in", "out"), in the order decoded.
std::vector<std::string> decode(std::string_view bytes, bool withFocus = true) {
  std::vector<std::string> seen;
  InputParser p;
  const auto key = [&](const KeyEvent& k) {
    std::string name = Has(k.mods, Mod::Alt) ? "Alt+" : "";
    if (k.key == Key::Rune) {
      // The cast holds for ASCII only, which is all these tests feed in.
      name += static_cast<char>(k.rune);
    } else {
      name += k.key == Key::Escape ? "Esc" : "key";
    }
    seen.push_back(name);
  };
  const auto focus = [&](bool in) { seen.push_back(in ? "in" : "out"); };
  const auto now = InputParser::Clock::now();
  // The calls without a focus sink use the shorter overloads. Either way the clock is moved on by
  // hand, so that a sequence left open at the end is given out without real waiting.
  if (withFocus) {
    p.Feed(bytes, now, key, focus);
    p.Timeout(now + InputParser::kEscapeTimeout, key, focus);
  } else {
    p.Feed(bytes, now, key);
    p.Timeout(now + InputParser::kEscapeTimeout, key);
  }
  return seen;
}

TEST(FocusReports, DecodedInOrderAndNeverKeys) {
  using V = std::vector<std::string>;
  EXPECT_EQ(decode("a\x1b[Ob\x1b[Ic"), (V{"a", "out", "b", "in", "c"}));
  EXPECT_EQ(decode("a\x1b[Ob\x1b[Ic", false), (V{"a", "b", "c"})) << "no sink: dropped";
  EXPECT_EQ(decode("\x1b[2I\x1b[?I"), V{}) << "not reports: parameters, private marker";
  // The extra ESC in front of a report leaves no trace: neither an Escape key nor an Alt, though
  // before an arrow key it would mean Alt.
  EXPECT_EQ(decode("\x1b\x1b[I"), V{"in"});
  EXPECT_EQ(decode("\x1bO"), V{"Alt+O"}) << "SS3 cut short is not a report";
  // A report split between reads is one report.
  InputParser p;
  std::vector<bool> focus;
  const auto now = InputParser::Clock::now();
  const auto noKey = [](const KeyEvent&) { ADD_FAILURE() << "a key"; };
  const auto onFocus = [&](bool in) { focus.push_back(in); };
  // Each read ends inside the sequence, and noKey fails the test if a part of it comes out as a
  // key.
  p.Feed("\x1b", now, noKey, onFocus);
  p.Feed("[", now, noKey, onFocus);
  p.Feed("O", now, noKey, onFocus);
  EXPECT_EQ(focus, std::vector<bool>{false});
}

TEST(FocusReports, ChosenPerTerminal) {
  struct Case {
    const char* name;
    std::string tsl;
    bool xt;
    std::string titleStart, focusOn;
  } cases[] = {
      {"xterm-256color", "", true, "\x1b]2;", "\x1b[?1004h"},
      {"tmux-256color", "\x1b]0;", false, "\x1b]0;", "\x1b[?1004h"},
      {"rxvt-unicode", "\x1b]2;", false, "\x1b]2;", ""},
      // A status line of the terminal's own, addressed by column: not a window title.
      {"vt-status", "\x1b[?E\x1b[?%i%p1%dT", false, "", ""},
      {"linux", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps;
    caps.name = c.name;
    SetTitleAndFocus(caps, c.tsl, c.xt);
    // The first case has an empty tsl and still expects a title start, while "vt-status" has a tsl
    // that must be refused because it opens no OSC title.
    EXPECT_EQ(caps.titleStart, c.titleStart);
    // The title strings are set together or not at all: a terminal that gets a title also gets the
    // sequences to save the old one (22) and restore it (23). Focus reporting likewise needs both
    // its on and off strings.
    const bool title = !c.titleStart.empty();
    EXPECT_EQ(caps.titleEnd, title ? "\x1b\\" : "") << "ST, never BEL";
    EXPECT_EQ(caps.titlePush, title ? "\x1b[22;0t" : "");
    EXPECT_EQ(caps.titlePop, title ? "\x1b[23;0t" : "");
    EXPECT_EQ(caps.focusOn, c.focusOn);
    EXPECT_EQ(caps.focusOff, c.focusOn.empty() ? "" : "\x1b[?1004l");
  }
  // And so from the installed entries.
  for (const char* term : {"xterm-256color", "tmux-256color"}) {
    SCOPED_TRACE(term);
    auto caps = LoadCapabilities(term, -1, ColorEnv{});
    ASSERT_TRUE(caps.has_value()) << caps.error().Message();
    EXPECT_FALSE(caps->titleStart.empty());
    EXPECT_EQ(caps->focusOn, "\x1b[?1004h");
  }
}

TEST(AppFocusAndTitle, FocusHandedOnAndTitleSetWhenItChanges) {
  auto screen = std::make_shared<SimScreen>(Size{30, 6});
  App app;
  auto input = std::make_shared<TextArea>();
  app.SetScreen(screen);
  app.SetRoot(input);
  std::vector<bool> focus;  // loop thread only
  int title = 0;            // which title the next drawing asks for
  // Every report changes the title that the next drawing asks for, which lets the title list show
  // that a drawing followed each report.
  app.SetTerminalFocusFunc([&](bool in) {
    focus.push_back(in);
    ++title;
  });
  app.SetTitleFunc([&] { return "title " + std::to_string(title); });
  std::thread loop([&] { (void)app.Run(); });
  // Two drawings with the same title: the second one must not send it again.
  ASSERT_TRUE(app.QueueUpdateDraw([] {}));
  ASSERT_TRUE(app.QueueUpdateDraw([] {}));
  EXPECT_EQ(screen->Titles(), std::vector<std::string>{"title 0"}) << "set once, not per drawing";

  // Counted before the input goes in, so that no drawing it causes can be missed by the wait
  // below.
  const int shows = screen->ShowCount();
  screen->InjectBytes("x\x1b[Oy\x1b[I");
  ASSERT_TRUE(screen->WaitForShows(shows + 2));
  // One more empty update passes through the loop before the test reads what the loop thread has
  // written to focus.
  ASSERT_TRUE(app.QueueUpdateDraw([] {}));
  EXPECT_EQ(input->GetText(), "xy") << "reports are no text";
  EXPECT_EQ(focus, (std::vector<bool>{false, true}));
  EXPECT_EQ(screen->Titles(), (std::vector<std::string>{"title 0", "title 1", "title 2"}));
  // Run must be told to end before the join, which would otherwise wait forever.
  app.Stop();
  loop.join();
}

}  // namespace
}  // namespace tui
