#pragma once

#include <string>
#include <string_view>

namespace net {

// `text` made safe for a terminal: C0 controls (line feed and tab included), DEL and C1
// controls become \xhh or \u00hh, bytes that are not UTF-8 become \xhh; everything else, other
// scripts included, is unchanged. Servers choose refusal bodies and close reasons, and these reach
// the user's terminal.
std::string Visible(std::string_view text);

}  // namespace net
