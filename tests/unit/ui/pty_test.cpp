// The window on a real terminal device: a pseudo-terminal whose far side the test reads.
#include "support/pty.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <string>
#include <thread>

#include "tui/terminal_screen.hpp"
#include "ui/ui.hpp"

namespace ui {
namespace {

using namespace std::chrono_literals;

// Four lines are printed and two hold "@bob", but only the one with a sender may ring. The last
// line doubles as the marker that all four have been drawn.
TEST(WindowOnATerminal, RingsOncePerMentionAndRestoresTheTerminal) {
  testsupport::Pty pty;
  termios before{};
  // Taken before the window starts, as the modes to compare with at the end.
  ASSERT_EQ(::tcgetattr(pty.Slave(), &before), 0);

  Options options;
  options.screen = [&]() -> common::Result<std::shared_ptr<tui::Screen>> {
    tui::TerminalOptions t;
    t.term = "xterm-256color";
    t.fd = pty.Slave();
    t.colorEnv = tui::ColorEnv{"truecolor", ""};
    return tui::NewTerminalScreen(t);
  };
  // No send callback is needed, since the test never sends a line.
  auto window = UI::New("ops", "bob", nullptr, std::move(options));
  // Run blocks until Stop, so it gets its own thread.
  std::thread loop([&] { ASSERT_TRUE(window->Run().has_value()); });

  window->Print("alice: no bell here");
  window->Print("alice: @bob ring");
  window->Print("alice: plain again");
  window->Print("@bob without a sender");
  // The writer moves over blank cells, so look for single words.
  ASSERT_TRUE(pty.WaitForOutput("sender", 10s)) << testing::PrintToString(pty.Output());
  window->Stop();
  // The modes may be compared only after Run has returned.
  loop.join();

  EXPECT_TRUE(pty.WaitForOutput("\x1b[?1049l", 10s)) << "alternate screen left";
  const std::string out = pty.Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 1) << "one mentioning chat line";
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos) << "alternate screen entered";
  // The last switch back must follow the last drawn word.
  EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("sender"));
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal modes restored";
}

}  // namespace
}  // namespace ui
