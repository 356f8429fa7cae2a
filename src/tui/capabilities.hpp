#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/key.hpp"

namespace tui {

// How many colours the screen may use.
enum class ColorMode { None, Ansi16, Palette256, TrueColor };

// The environment that decides colour handling; read once, injectable for tests.
struct ColorEnv {
  std::string colorterm;  // COLORTERM
  std::string noColor;    // NO_COLOR
  static ColorEnv FromProcess();
};

// Everything the screen writer and the input decoder need to know about a terminal, read once
// from terminfo (or built in, for tests). Strings are terminfo strings; empty when the
// terminal lacks the capability. Parameterised ones are expanded by Format.
struct Capabilities {
  std::string name;
  std::string enterCa, exitCa;         // smcup, rmcup: alternate screen
  std::string clear;                   // clear
  std::string cup;                     // cursor position (row, col)
  std::string cr, cuf1, hpa;           // to column 0, one column right, to a column
  std::string hideCursor, showCursor;  // civis, cnorm
  std::string sgr0;                    // reset attributes (and colours)
  std::string bold, dim, italic, underline, blink, reverse, strike;
  std::string setaf, setab;         // palette colours
  std::string csr;                  // scroll region (top, bottom)
  std::string ind, ri;              // scroll up / down one line at the region's bottom/top
  std::string il, dl, il1, dl1;     // insert / delete lines
  std::string el;                   // clear to end of line
  std::string bel;                  // bell
  std::string keypadOn, keypadOff;  // smkx, rmkx
  // The window title: set with titleStart, text, titleEnd; kept on the terminal's title stack
  // with titlePush and given back with titlePop. Empty where the terminal has no title.
  std::string titleStart, titleEnd, titlePush, titlePop;
  // Focus reports (CSI I, CSI O) on and off; empty where the terminal is not known to send them.
  std::string focusOn, focusOff;
  int colors = 8;
  ColorMode colorMode = ColorMode::Ansi16;
  // Key strings from terminfo (kcuu1, khome, ...) and the key each one means.
  std::vector<std::pair<std::string, KeyEvent>> keys;

  // Expands a parameterised string (as tparm does) with up to two parameters.
  std::string Format(const std::string& cap, int p1, int p2 = 0) const;

  // xterm-256color as built in; `mode` chosen by the caller. For tests and fuzzers.
  static Capabilities Xterm(ColorMode mode = ColorMode::TrueColor);
};

// Fills the title and focus strings from terminfo's tsl (empty when absent) and its XT flag
// (an xterm-compatible terminal); `c.name` is the terminal's name.
void SetTitleAndFocus(Capabilities& c, std::string_view tsl, bool xt);

// The colour mode for a terminal with `colors` colours and the RGB flag, under `env`.
ColorMode ChooseColorMode(int colors, bool rgbFlag, const ColorEnv& env);

}  // namespace tui
