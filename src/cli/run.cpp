// Placeholder until connecting lands: the program says so instead of pretending to connect.
#include "cli/fatal.hpp"
#include "cli/startup.hpp"

namespace cli {

int Run(const Options&) {
  Fatal("connecting is not available in this build yet");
}

}  // namespace cli
