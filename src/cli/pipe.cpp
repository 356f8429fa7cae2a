// Placeholder until pipe mode lands.
#include "cli/fatal.hpp"
#include "cli/modes.hpp"

namespace cli {

void pipe(net::Connection&) {
  Fatal("pipe mode is not available in this build yet");
}

}  // namespace cli
