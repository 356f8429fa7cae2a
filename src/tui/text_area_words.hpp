#pragma once

#include <string_view>

namespace tui {

// How the text area's editing keys see a grapheme cluster, by its first code point.

// Letters, digits and marks: the runs that Alt+B, Alt+F, Alt+D and Alt+Backspace take as
// words, as readline does. Punctuation, symbols (emoji among them) and white space are not.
bool IsWordCluster(std::string_view cluster);

// Unicode white space, line feed included: where Ctrl+W stops, as readline's does at blanks.
bool IsBlankCluster(std::string_view cluster);

}  // namespace tui
