// Placeholder until full-screen mode lands.
#include "cli/fatal.hpp"
#include "cli/modes.hpp"

namespace cli {

void fullScreen(net::Connection&, const Options&, const std::string&) {
  Fatal("full-screen mode is not available in this build yet");
}

}  // namespace cli
