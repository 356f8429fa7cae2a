/*
 * Turns the terminfo entry for a terminal name into a self-contained Capabilities value.
 * LoadCapabilities makes the entry current with setupterm, and the helpers then read that global
 * terminal by capability name, copy each string and strip its padding. The key table pairs the
 * sequences the entry defines with key events. The terminfo lock is held from before setupterm
 * until the terminal is freed, since the lookups depend on that shared state.
 */
#include "tui/terminfo.hpp"

#include <curses.h>
#include <term.h>

#include <mutex>

#include "tui/terminfo_lock.hpp"

namespace tui {
namespace {

// Drops terminfo padding ("$<5>"): the terminals we drive need none.
std::string stripPadding(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    // A complete marker is skipped whole: "ab$<5>cd" gives "abcd", as p lands on '>' and the
    // loop's ++p steps past it. Without a closing '>' the text is kept as it stands.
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
  // tigetstr returns null for an absent capability and -1 cast to a pointer for a name that is not
  // a string capability; both become an empty string, which callers read as not available.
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

common::Result<Capabilities> LoadCapabilities(std::string_view term, int fd, const ColorEnv& env) {
  const common::Error notFound("terminal entry not found");
  if (term.empty()) {
    return std::unexpected(common::Error::Wrap(notFound, notFound.Message() + ": term not set"));
  }
  std::lock_guard lock(TerminfoMutex());
  // setupterm needs a terminated string, which a string_view does not promise.
  const std::string name(term);
  int err = 0;
  // With a non-null err, setupterm returns an error instead of printing a message and exiting the
  // process.
  if (setupterm(name.c_str(), fd, &err) != OK) return std::unexpected(notFound);
  Capabilities c;
  c.name = name;
  c.enterCa = str("smcup");
  c.exitCa = str("rmcup");
  c.clear = str("clear");
  c.cup = str("cup");
  c.cr = str("cr");
  c.cuf1 = str("cuf1");
  c.hpa = str("hpa");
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
  SetTitleAndFocus(c, str("tsl"), tigetflag("XT") > 0);
  // A terminal entry that says how to switch focus reports is believed first.
  if (std::string on = str("fe"), off = str("fd"); !on.empty() && !off.empty()) {
    c.focusOn = std::move(on);
    c.focusOff = std::move(off);
  }
  // tigetflag gives 0 for an absent flag and -1 for a name that is not a boolean, so only a
  // positive value counts as set.
  const int rgb = tigetflag("RGB");
  c.colorMode = ChooseColorMode(c.colors, rgb > 0, env);
  for (const KeyName& k : kKeyCaps) {
    std::string s = str(k.cap);
    // An absent key is left out, so no empty sequence enters the table.
    if (!s.empty()) c.keys.emplace_back(std::move(s), k.key);
  }
  if (std::string bs = str("kbs"); !bs.empty()) {
    c.keys.emplace_back(std::move(bs), KeyEvent::Of(Key::Backspace));
  }
  // Free the terminal setupterm made: everything needed is in the table now.
  del_curterm(cur_term);
  // del_curterm leaves the global pointing at freed memory, so it is cleared before the lock is
  // released.
  cur_term = nullptr;
  return c;
}

}  // namespace tui
