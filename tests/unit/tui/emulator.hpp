/*
 * Feed walks the bytes once and hands each piece to the code that changes the screen: Csi for CSI
 * sequences, Put for visible clusters, Scroll for moves past a margin. All of them work on the
 * same cursor, scroll region and current link, so the result depends on the order of the bytes.
 * Text and links live in two grids of the same shape, and whatever moves or clears cells in one
 * does the same in the other. A failure stops the replay at once and leaves the screen as it was
 * up to that point.
 */
#pragma once

// A minimal terminal for tests: enough of xterm to replay what the writer sends (cursor
// position, scroll region, index/reverse index, line insert/delete, clear, OSC 8 hyperlinks,
// the window title) and compare the resulting text, and each cell's link, with a frame. Styles are
// ignored; any other control is an error.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tui/frame.hpp"
#include "tui/width.hpp"

namespace tui::testing {

class Emulator {
 public:
  Emulator(int w, int h)
      : w_(w),
        h_(h),
        bottom_(h - 1),
        rows_(static_cast<std::size_t>(h), Blank(w)),
        links_(static_cast<std::size_t>(h), NoLinks(w)) {}

  // Replays bytes; returns false (with `error`) on anything it does not know.
  bool Feed(std::string_view s) {
    // Each call starts outside a sequence, so a sequence must lie wholly within one call; one that
    // is cut off is an error. Cursor, region and link do carry over between calls.
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b) {
        if (i + 1 >= s.size()) return Fail("ESC at end");
        const char n = s[i + 1];
        if (n == '[') {
          std::size_t j = i + 2;
          // The list starts with one 0, so a sequence without parameters still has an entry.
          // "5;10" becomes {5, 10}, and ";3" becomes {0, 3}.
          std::vector<int> p{0};
          bool priv = false;
          while (j < s.size() &&
                 (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) {
            if (s[j] == '?')
              priv = true;
            else if (s[j] == ';')
              p.push_back(0);
            else
              p.back() = p.back() * 10 + (s[j] - '0');
            ++j;
          }
          if (j >= s.size()) return Fail("cut CSI");
          if (!Csi(s[j], p, priv)) return false;
          i = j + 1;
        } else if (n == '(') {
          // Choosing a character set takes one more byte after the bracket, so three bytes are
          // skipped.
          i += 3;
        } else if (n == 'M') {
          // Reverse index: at the top margin the region moves down by a row, elsewhere just the
          // cursor goes up. A cursor on the screen's first row outside that margin stays put.
          if (y_ == top_)
            Scroll(-1);
          else if (y_ > 0)
            --y_;
          i += 2;
        } else if (n == '=' || n == '>') {
          i += 2;
        } else if (n == ']') {
          // OSC 8 (a link: "8;" params ";" target) and window titles (0, 2), ended by ST.
          const std::size_t end = s.find("\x1b\\", i);
          if (end == std::string_view::npos) return Fail("cut OSC");
          // The body lies between the two-byte opener and the two-byte terminator.
          const std::string_view osc = s.substr(i + 2, end - i - 2);
          i = end + 2;
          if (osc.starts_with("0;") || osc.starts_with("2;")) {
            title = std::string(osc.substr(2));
            continue;
          }
          const std::size_t semi = osc.find(';', 2);
          if (!osc.starts_with("8;") || semi == std::string_view::npos) return Fail("OSC");
          link_ = std::string(osc.substr(semi + 1));
          // An empty target closes the link, so its parameters are dropped and link_ stays empty.
          if (!link_.empty()) link_ = std::string(osc.substr(2, semi - 2)) + " " + link_;
        } else {
          return Fail("ESC " + std::string(1, n));
        }
        continue;
      }
      if (c == '\n') {
        // A line feed keeps the column. It scrolls only at the bottom margin; below the region it
        // stops at the last row.
        if (y_ == bottom_)
          Scroll(1);
        else if (y_ < h_ - 1)
          ++y_;
        ++i;
        continue;
      }
      if (c == '\r') {
        x_ = 0;
        ++i;
        continue;
      }
      if (c == 0x07) {
        ++bells;
        ++i;
        continue;
      }
      if (c < 0x20 || c == 0x7f) return Fail("control " + std::to_string(c));
      const Grapheme g = NextGrapheme(s.substr(i));
      // A cluster of no width still gets a cell of its own, so that it shows up in the row's text
      // rather than vanishing.
      Put(std::string(g.text), g.width == 0 ? 1 : g.width);
      i += g.text.size();
    }
    return true;
  }

  // y counts from 0 and must be on the screen. The second cell of a wide character holds an empty
  // string, so the joined text has the character once and no stray blank.
  std::string Row(int y) const {
    std::string out;
    for (const std::string& c : rows_[static_cast<std::size_t>(y)]) out += c;
    return out;
  }
  // The link of cell (x, y): its parameters, a blank and its target ("id=7 https://x"), or
  // empty.
  const std::string& Link(int x, int y) const {
    return links_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  }
  int Width() const { return w_; }
  int Height() const { return h_; }
  std::string error;
  int bells = 0;
  std::string title;  // the last one set

 private:
  static std::vector<std::string> Blank(int w) {
    return std::vector<std::string>(static_cast<std::size_t>(w), " ");
  }
  static std::vector<std::string> NoLinks(int w) {
    return std::vector<std::string>(static_cast<std::size_t>(w));
  }
  bool Fail(std::string what) {
    error = std::move(what);
    return false;
  }
  // Text never wraps: once the cursor is past the last column, further clusters are dropped until
  // something moves it back. A wide character takes the current link in both of its cells.
  void Put(const std::string& text, int width) {
    if (x_ >= w_) return;
    auto& row = rows_[static_cast<std::size_t>(y_)];
    auto& links = links_[static_cast<std::size_t>(y_)];
    row[static_cast<std::size_t>(x_)] = text;
    links[static_cast<std::size_t>(x_)] = link_;
    if (width == 2 && x_ + 1 < w_) {
      row[static_cast<std::size_t>(x_ + 1)] = "";
      links[static_cast<std::size_t>(x_ + 1)] = link_;
    }
    x_ += width;
  }
  // Moves the region by one row; only the sign of n counts. After the erase the rows below have
  // shifted, so inserting at the old margin index restores the row count: with rows ABCDE and
  // margins 1 and 3, scrolling up gives A, C, D, blank, E.
  void Scroll(int n) {  // n > 0: up
    auto first = rows_.begin() + top_;
    auto last = rows_.begin() + bottom_ + 1;
    if (n > 0) {
      rows_.erase(first);
      rows_.insert(rows_.begin() + bottom_, Blank(w_));
      links_.erase(links_.begin() + top_);
      links_.insert(links_.begin() + bottom_, NoLinks(w_));
    } else {
      rows_.erase(rows_.begin() + bottom_);
      rows_.insert(rows_.begin() + top_, Blank(w_));
      links_.erase(links_.begin() + bottom_);
      links_.insert(links_.begin() + top_, NoLinks(w_));
    }
    (void)last;
  }
  bool Csi(char f, const std::vector<int>& p, bool priv) {
    // A missing parameter and a 0 both mean the default, as terminals treat them.
    auto arg = [&](std::size_t k, int d) { return k < p.size() && p[k] != 0 ? p[k] : d; };
    // Switching private modes on or off is accepted without effect, since modes do not change the
    // text.
    if (priv) return f == 'h' || f == 'l' ? true : Fail("private CSI");
    switch (f) {
      case 'H':
        y_ = arg(0, 1) - 1;
        x_ = arg(1, 1) - 1;
        return true;
      case 'C':
        // Cursor moves stop at the last column, so text after them still lands in a cell.
        x_ = std::min(x_ + arg(0, 1), w_ - 1);
        return true;
      case 'G':
        x_ = std::min(arg(0, 1) - 1, w_ - 1);
        return true;
      case 'J':
        if (arg(0, 0) == 2) {
          for (auto& r : rows_) r = Blank(w_);
          for (auto& r : links_) r = NoLinks(w_);
        }
        return true;
      case 'm':
      case 't':
        return true;
      case 'r':
        // The margins arrive counting from 1 and are kept from 0, both inclusive: "2;5" gives 1
        // and 4. Setting them also sends the cursor home, so the writer must position it again.
        top_ = arg(0, 1) - 1;
        bottom_ = arg(1, h_) - 1;
        x_ = y_ = 0;
        return true;
      case 'L':
      case 'M': {
        const int n = arg(0, 1);
        const int saveTop = top_;
        // Inserting or deleting lines is a scroll of the part from the cursor's row to the bottom
        // margin, so the top margin is moved there for the time being and then put back.
        top_ = y_;
        for (int k = 0; k < n; ++k) Scroll(f == 'M' ? 1 : -1);
        top_ = saveTop;
        return true;
      }
      case 'K':
        // Blanks the row from the cursor on without moving it; the links go too, or blank cells
        // would still seem linked.
        for (int x = x_; x < w_; ++x) {
          rows_[static_cast<std::size_t>(y_)][static_cast<std::size_t>(x)] = " ";
          links_[static_cast<std::size_t>(y_)][static_cast<std::size_t>(x)].clear();
        }
        return true;
      default:
        return Fail(std::string("CSI ") + f);
    }
  }
  int w_, h_;
  int x_ = 0, y_ = 0, top_ = 0, bottom_;
  // One string per cell, indexed by row and then column.
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<std::string>> links_;
  std::string link_;  // the link cells written now get
};

}  // namespace tui::testing
