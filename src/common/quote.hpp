#pragma once

#include <string>
#include <string_view>

namespace common {

// Quotes `text` between double quotes with backslash escapes, in the manner of Go's %q:
// \a \b \f \n \r \t \v, \" and \\; other C0 controls, DEL and bytes that are not valid UTF-8 as
// \xhh; characters that are neither the blank nor a Unicode letter, mark, number, punctuation
// or symbol as \uhhhh or \Uhhhhhhhh; everything else unchanged.
std::string Quote(std::string_view text);

}  // namespace common
