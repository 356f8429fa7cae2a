// A small full-screen program on the real terminal path, driven by pty_test: a text view
// holding hostile content above a text area. 'q' typed in the text area calls Stop from
// another thread; Ctrl+C ends the loop; signals end the process; the keys of `crash` below
// crash it each way.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "tui/app.hpp"
#include "tui/flex.hpp"
#include "tui/terminal_screen.hpp"
#include "tui/text_area.hpp"
#include "tui/text_view.hpp"
#include "tui/theme.hpp"

namespace {

volatile int g_zero = 0;
volatile int g_one = 1;

// Below the sanitizers, which would report these first: the processor's own faults. Both operands
// are read at run time, so that the compiler cannot turn the division into comparisons.
__attribute__((no_sanitize("undefined"))) int divide() {
  const int result = g_one / g_zero;
  return result;
}

__attribute__((no_sanitize("undefined"))) void writeThroughNull() {
  *static_cast<volatile int*>(nullptr) = 1;
}

__attribute__((noinline)) int recurse(int depth) {
  if (depth == g_zero - 1) return 0;  // never: the stack runs out first
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

// Crashes the way `key` names; false for any other key.
bool crash(char32_t key) {
  switch (key) {
    case 'A':
      std::abort();
    case 'S':
      writeThroughNull();
      return true;
    case 'F':
      return divide() != 0;
    case 'O':
      return recurse(0) != 0;
    case 'T':
      // An exception that nobody catches, on another thread: std::terminate.
      std::thread([] { throw std::bad_alloc(); }).join();
      return true;
    default:
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGQUIT's default action dumps core: not in the test's directory.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);

  tui::Theme theme;
  theme.border = tui::Color::Rgb(0x72, 0xe3, 0xa6);
  tui::App app(theme);
  auto view = std::make_shared<tui::TextView>(theme);
  view->SetBorder(true);
  view->SetTitle(" pty \x1b]0;owned\x07 ");
  auto input = std::make_shared<tui::TextArea>(theme);
  input->SetBorder(true);
  input->SetPlaceholder("type here");
  auto flex = std::make_shared<tui::Flex>();
  flex->AddItem(view, 0, 1, false);
  flex->AddItem(input, 3, 0, true);
  std::thread stopper;
  input->SetInputCapture([&](const tui::KeyEvent& k) {
    if (k.key == tui::Key::Rune && k.rune == 'q' && k.mods == tui::Mod::None) {
      stopper = std::thread([&] { app.Stop(); });
      return true;
    }
    if (k.key == tui::Key::Rune && k.mods == tui::Mod::None && crash(k.rune)) return true;
    if (k.key == tui::Key::Rune && k.rune == 'b' && k.mods == tui::Mod::None) {
      app.Bell();
      return true;
    }
    return false;
  });

  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "controls") {
    // Every kind of control a hostile sender might try, then a marker.
    view->Write("esc:\x1b csi:\x1b[31mred osc:\x1b]0;title\x07 bel:\x07 bs:a\x08 cr:x\r\n");
    view->Write(
        "c1:\xc2\x9b"
        "2J raw9b:\x9b"
        "2J del:\x7f ");
    view->Write(std::string_view("nul:\0:end", 9));
    view->Write(" [red]tag[-] END-MARK\n");
  } else if (mode == "attention") {
    // A title that tries to end its own sequence, and the focus reports counted in it.
    view->Write("hello READY-MARK\n");
    static int reports = 0;
    app.SetTerminalFocusFunc([](bool in) { reports += in ? 10 : 1; });
    app.SetTitleFunc([] { return "t\x1b\\\x1b]0;owned\x07 " + std::to_string(reports); });
  } else {
    view->Write("hello READY-MARK\n");
  }
  app.SetRoot(flex);
  auto result = app.Run();
  if (stopper.joinable()) stopper.join();
  if (!result) {
    std::fprintf(stderr, "run failed: %s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("RUN-RETURNED\n");
  return 0;
}
