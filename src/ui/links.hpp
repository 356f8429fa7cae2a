#pragma once

// Web addresses in message bodies, shown as hyperlinks that the terminal can open.

#include <cstddef>
#include <string_view>
#include <vector>

#include "tui/text_view.hpp"

namespace ui {

// Bytes [from, to) of a raw body.
struct UrlSpan {
  std::size_t from = 0;
  std::size_t to = 0;
  friend bool operator==(const UrlSpan&, const UrlSpan&) = default;
};

// The http:// and https:// addresses in a raw body (the scheme in any case), in order. One
// starts at its scheme, where no letter, digit, "+", "-" or "." comes right before, and runs to
// the next blank (ASCII white space) or the end of the body. One that holds any byte other than
// printable ASCII, or a quote (" or '), is left out whole: linking only the part before it would
// open something other than what the sender wrote.
std::vector<UrlSpan> FindUrls(std::string_view body);

// The links of a chat line that `format` built from the raw `body` with the mention flag
// `mentioned`: each address of the body, placed where its (escaped) text is in `line`, with the
// address itself as the target (a view into `body`).
std::vector<tui::TextView::Link> BodyLinks(std::string_view line, std::string_view body,
                                           bool mentioned);

}  // namespace ui
