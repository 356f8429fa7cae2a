#pragma once

#include <optional>

#include "cli/flags.hpp"

namespace cli {

// Writes the usage text (header, one entry per flag in lexical order, tail) to the flag set's
// current output.
void usage(const FlagSet& flags);

// Examines the positional arguments left by the parser. Returns the exit status when the
// program must end here ("help": usage on standard output, 0; anything else: 2), none when
// there are no positional arguments.
std::optional<int> checkArgs(FlagSet& flags);

}  // namespace cli
