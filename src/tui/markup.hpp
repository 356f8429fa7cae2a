#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace tui {

// Style-tag markup: "[fg:bg:attrs]" tags switch the style; see ParseMarkup.
//
// A tag is "[", up to three ":"-separated fields and "]", all of its characters from the tag
// class (ASCII letters and digits and _ , ; : blank - . " #). A colour field is a colour name
// (Color::Parse) or "#" and six hex digits; the attribute field is letters b d i u l r s
// (lower case on, upper case off). An empty field keeps that part, "-" resets it to the base
// style. Anything else in brackets is shown as written, except the escape form: "[", one or
// more tag-class characters, one or more "[", "]" is shown with one "[" fewer before the "]".
// Styles carry over across line feeds and from one call to the next through `style`.

// A piece of shown text in one style. `text` points into the parsed string.
struct MarkupRun {
  std::string_view text;
  Style style;
};

// A walk through one markup text that can be stopped anywhere in its shown text and taken up
// again from a copy: plain data, so that a long line can be laid out from the middle. Start it
// with Start, then call Fill whenever [at, end) is used up.
struct MarkupCursor {
  std::size_t at = 0;      // next shown byte
  std::size_t end = 0;     // [at, end) shows in `style`, with nothing in between
  std::size_t resume = 0;  // where the text goes on after `end` (past a tag or a dropped "[")
  Style style;             // the style of [at, end)
  Style next;              // the style from `resume` on
  bool soft = false;       // `end` is only where scanning stopped: the same run goes on there
  bool markup = true;      // false: the whole text shows as written

  static MarkupCursor Start(const Style& style, bool markup = true) {
    MarkupCursor c;
    c.style = c.next = style;
    c.markup = markup;
    return c;
  }
  // Moves on to the next shown piece once [at, end) is used up; false at the end of the text.
  // A piece ends at a style change, at a "[" the escape form drops, or (soft) after a few KiB.
  bool Fill(std::string_view text, const Style& base);
  // When `soft`, makes [at, end) longer: the piece goes on, in the same run, past `end`.
  void Extend(std::string_view text, const Style& base);

 private:
  void scan(std::string_view text, const Style& base, std::size_t from);
};

// Appends the runs of `text` to `out`. `style` is the style in force at the start and is left
// at the style in force at the end; `base` is what "-" resets to.
void ParseMarkup(std::string_view text, Style& style, const Style& base,
                 std::vector<MarkupRun>& out);

// The style in force after `text`, starting from `style` (cheaper than ParseMarkup).
Style StyleAfter(std::string_view text, Style style, const Style& base);

// The text `markup` shows, without tags and styles.
std::string ShownText(std::string_view markup);

// `text` with every tag-shaped piece put into escape form, so that it shows exactly as
// written: each "[" + tag-class run + "["* + "]" gets one more "[" before its "]".
std::string EscapeMarkup(std::string_view text);
// The size of EscapeMarkup(text), and EscapeMarkup(text) appended to `out`: for building a
// line of known size in one buffer.
std::size_t EscapedSize(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace tui
