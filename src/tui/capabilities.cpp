#include "tui/capabilities.hpp"

#include <curses.h>
#include <term.h>

#include <cstdlib>
#include <mutex>

#include "tui/terminfo_lock.hpp"

namespace tui {

std::mutex& TerminfoMutex() {
  static std::mutex mu;
  return mu;
}

ColorEnv ColorEnv::FromProcess() {
  ColorEnv env;
  if (const char* v = std::getenv("COLORTERM")) env.colorterm = v;
  if (const char* v = std::getenv("NO_COLOR")) env.noColor = v;
  return env;
}

ColorMode ChooseColorMode(int colors, bool rgbFlag, const ColorEnv& env) {
  if (!env.noColor.empty()) return ColorMode::None;
  if (env.colorterm == "truecolor" || env.colorterm == "24bit" || rgbFlag) {
    return ColorMode::TrueColor;
  }
  if (colors >= 256) return ColorMode::Palette256;
  if (colors >= 8) return ColorMode::Ansi16;
  return ColorMode::None;
}

std::string Capabilities::Format(const std::string& cap, int p1, int p2) const {
  if (cap.empty()) return {};
  std::lock_guard lock(TerminfoMutex());
  const char* s = tiparm(cap.c_str(), p1, p2);
  return s == nullptr ? std::string() : std::string(s);
}

void SetTitleAndFocus(Capabilities& c, std::string_view tsl, bool xt) {
  // A tsl that starts an operating system command sets the window title; any other (with a
  // column parameter, say) drives a status line of the terminal itself and is left alone. The
  // title ends with ST, not the BEL that fsl usually holds: a BEL on the wire is the bell.
  constexpr std::string_view kOsc = "\x1b]";
  if (tsl.starts_with(kOsc) && tsl.find('%') == std::string_view::npos) {
    c.titleStart = std::string(tsl);
  } else if (xt) {
    c.titleStart = "\x1b]2;";
  }
  if (!c.titleStart.empty()) {
    c.titleEnd = "\x1b\\";
    c.titlePush = "\x1b[22;0t";
    c.titlePop = "\x1b[23;0t";
  }
  // No standard capability says whether focus is reported; xterm and the terminals that
  // follow it (XT) do, and so does tmux, which hands reports on to the pane that asked. Others
  // may not know the mode, so it is not set there.
  if (xt || c.name.starts_with("tmux")) {
    c.focusOn = "\x1b[?1004h";
    c.focusOff = "\x1b[?1004l";
  }
}

Capabilities Capabilities::Xterm(ColorMode mode) {
  Capabilities c;
  c.name = "xterm-256color";
  c.enterCa = "\x1b[?1049h\x1b[22;0;0t";
  c.exitCa = "\x1b[?1049l\x1b[23;0;0t";
  c.clear = "\x1b[H\x1b[2J";
  c.cup = "\x1b[%i%p1%d;%p2%dH";
  c.cr = "\r";
  c.cuf1 = "\x1b[C";
  c.hpa = "\x1b[%i%p1%dG";
  c.hideCursor = "\x1b[?25l";
  c.showCursor = "\x1b[?12l\x1b[?25h";
  c.sgr0 = "\x1b(B\x1b[m";
  c.bold = "\x1b[1m";
  c.dim = "\x1b[2m";
  c.italic = "\x1b[3m";
  c.underline = "\x1b[4m";
  c.blink = "\x1b[5m";
  c.reverse = "\x1b[7m";
  c.strike = "\x1b[9m";
  c.setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";
  c.setab = "\x1b[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m";
  c.csr = "\x1b[%i%p1%d;%p2%dr";
  c.ind = "\n";
  c.ri = "\x1bM";
  c.il = "\x1b[%p1%dL";
  c.dl = "\x1b[%p1%dM";
  c.il1 = "\x1b[L";
  c.dl1 = "\x1b[M";
  c.el = "\x1b[K";
  c.bel = "\x07";
  c.keypadOn = "\x1b[?1h\x1b=";
  c.keypadOff = "\x1b[?1l\x1b>";
  SetTitleAndFocus(c, "", true);
  c.colors = 256;
  c.colorMode = mode;
  c.keys = {{"\x1bOA", KeyEvent::Of(Key::Up)},      {"\x1bOB", KeyEvent::Of(Key::Down)},
            {"\x1bOD", KeyEvent::Of(Key::Left)},    {"\x1bOC", KeyEvent::Of(Key::Right)},
            {"\x1bOH", KeyEvent::Of(Key::Home)},    {"\x1bOF", KeyEvent::Of(Key::End)},
            {"\x1b[5~", KeyEvent::Of(Key::PgUp)},   {"\x1b[6~", KeyEvent::Of(Key::PgDn)},
            {"\x1b[2~", KeyEvent::Of(Key::Insert)}, {"\x1b[3~", KeyEvent::Of(Key::Delete)}};
  return c;
}

}  // namespace tui
