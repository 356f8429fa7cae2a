#include "tui/capabilities.hpp"

#include <curses.h>
#include <term.h>

#include <cstdlib>
#include <mutex>

namespace tui {
namespace {

// terminfo keeps its current terminal and tparm's buffer in globals.
std::mutex& terminfoMutex() {
  static std::mutex mu;
  return mu;
}

// Drops terminfo padding ("$<5>"): the terminals we drive need none.
std::string stripPadding(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = p + 2;
      while (*end != '\0' && *end != '>') ++end;
      if (*end == '>') {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

std::string str(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return stripPadding(s);
}

struct KeyName {
  const char* cap;
  KeyEvent key;
};

const KeyName kKeyCaps[] = {
    {"kcuu1", KeyEvent::Of(Key::Up)},
    {"kcud1", KeyEvent::Of(Key::Down)},
    {"kcub1", KeyEvent::Of(Key::Left)},
    {"kcuf1", KeyEvent::Of(Key::Right)},
    {"khome", KeyEvent::Of(Key::Home)},
    {"kend", KeyEvent::Of(Key::End)},
    {"kpp", KeyEvent::Of(Key::PgUp)},
    {"knp", KeyEvent::Of(Key::PgDn)},
    {"kich1", KeyEvent::Of(Key::Insert)},
    {"kdch1", KeyEvent::Of(Key::Delete)},
    {"kcbt", KeyEvent::Of(Key::Backtab)},
    {"kf1", KeyEvent::Of(Key::F1)},
    {"kf2", KeyEvent::Of(Key::F2)},
    {"kf3", KeyEvent::Of(Key::F3)},
    {"kf4", KeyEvent::Of(Key::F4)},
    {"kf5", KeyEvent::Of(Key::F5)},
    {"kf6", KeyEvent::Of(Key::F6)},
    {"kf7", KeyEvent::Of(Key::F7)},
    {"kf8", KeyEvent::Of(Key::F8)},
    {"kf9", KeyEvent::Of(Key::F9)},
    {"kf10", KeyEvent::Of(Key::F10)},
    {"kf11", KeyEvent::Of(Key::F11)},
    {"kf12", KeyEvent::Of(Key::F12)},
    {"kUP", KeyEvent::Of(Key::Up, Mod::Shift)},
    {"kDN", KeyEvent::Of(Key::Down, Mod::Shift)},
    {"kLFT", KeyEvent::Of(Key::Left, Mod::Shift)},
    {"kRIT", KeyEvent::Of(Key::Right, Mod::Shift)},
    {"kHOM", KeyEvent::Of(Key::Home, Mod::Shift)},
    {"kEND", KeyEvent::Of(Key::End, Mod::Shift)},
    {"kDC", KeyEvent::Of(Key::Delete, Mod::Shift)},
};

}  // namespace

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
  std::lock_guard lock(terminfoMutex());
  const char* s = tiparm(cap.c_str(), p1, p2);
  return s == nullptr ? std::string() : std::string(s);
}

Capabilities Capabilities::Xterm(ColorMode mode) {
  Capabilities c;
  c.name = "xterm-256color";
  c.enterCa = "\x1b[?1049h\x1b[22;0;0t";
  c.exitCa = "\x1b[?1049l\x1b[23;0;0t";
  c.clear = "\x1b[H\x1b[2J";
  c.cup = "\x1b[%i%p1%d;%p2%dH";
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
  c.colors = 256;
  c.colorMode = mode;
  c.keys = {{"\x1bOA", KeyEvent::Of(Key::Up)},      {"\x1bOB", KeyEvent::Of(Key::Down)},
            {"\x1bOD", KeyEvent::Of(Key::Left)},    {"\x1bOC", KeyEvent::Of(Key::Right)},
            {"\x1bOH", KeyEvent::Of(Key::Home)},    {"\x1bOF", KeyEvent::Of(Key::End)},
            {"\x1b[5~", KeyEvent::Of(Key::PgUp)},   {"\x1b[6~", KeyEvent::Of(Key::PgDn)},
            {"\x1b[2~", KeyEvent::Of(Key::Insert)}, {"\x1b[3~", KeyEvent::Of(Key::Delete)}};
  return c;
}

common::Result<Capabilities> LoadCapabilities(std::string_view term, int fd, const ColorEnv& env) {
  const common::Error notFound("terminal entry not found");
  if (term.empty()) {
    return std::unexpected(common::Error::Wrap(notFound, notFound.Message() + ": term not set"));
  }
  std::lock_guard lock(terminfoMutex());
  const std::string name(term);
  int err = 0;
  if (setupterm(name.c_str(), fd, &err) != OK) return std::unexpected(notFound);
  Capabilities c;
  c.name = name;
  c.enterCa = str("smcup");
  c.exitCa = str("rmcup");
  c.clear = str("clear");
  c.cup = str("cup");
  c.hideCursor = str("civis");
  c.showCursor = str("cnorm");
  c.sgr0 = str("sgr0");
  c.bold = str("bold");
  c.dim = str("dim");
  c.italic = str("sitm");
  c.underline = str("smul");
  c.blink = str("blink");
  c.reverse = str("rev");
  c.strike = str("smxx");
  c.setaf = str("setaf");
  c.setab = str("setab");
  c.csr = str("csr");
  c.ind = str("ind");
  c.ri = str("ri");
  c.il = str("il");
  c.dl = str("dl");
  c.il1 = str("il1");
  c.dl1 = str("dl1");
  c.el = str("el");
  c.bel = str("bel");
  c.keypadOn = str("smkx");
  c.keypadOff = str("rmkx");
  c.colors = tigetnum("colors");
  const int rgb = tigetflag("RGB");
  c.colorMode = ChooseColorMode(c.colors, rgb > 0, env);
  for (const KeyName& k : kKeyCaps) {
    std::string s = str(k.cap);
    if (!s.empty()) c.keys.emplace_back(std::move(s), k.key);
  }
  if (std::string bs = str("kbs"); !bs.empty()) {
    c.keys.emplace_back(std::move(bs), KeyEvent::Of(Key::Backspace));
  }
  // Free the terminal setupterm made: everything needed is in the table now.
  del_curterm(cur_term);
  cur_term = nullptr;
  return c;
}

}  // namespace tui
