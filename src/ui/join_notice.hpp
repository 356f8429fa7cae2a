#pragma once

#include <string_view>
#include <vector>

namespace ui {

// The aliases a server's join notice names: "alice joined", or, for a crowd coming in at once,
// "alice, bob and carol joined" and "alice, bob, carol and 47 others joined". A name that holds
// white space or a comma is left out: in a list it cannot be told from the list's own words
// ("47 others", or "x and y" read as one name). Nothing for any other line. The views point
// into `line`.
std::vector<std::string_view> JoinedNames(std::string_view line);

}  // namespace ui
