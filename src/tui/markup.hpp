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

}  // namespace tui
