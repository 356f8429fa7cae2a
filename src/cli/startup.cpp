/*
 * Turns the command-line arguments into either a filled Options or an exit status. Flag values
 * land in locals and in the Options fields, and each check can end the program early: the parser's
 * outcome first, then leftover positional arguments, then the version switch. Address, TLS and
 * mode are derived only once all of these have passed.
 */
#include "cli/startup.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/address.hpp"
#include "cli/flags.hpp"
#include "cli/usage.hpp"
#include "version/version.hpp"

namespace cli {

std::variant<Options, int> StartUp(std::span<const std::string> args) {
  const char* user = std::getenv("USER");
  // A USER that is set but empty counts as unset, so the default alias is never empty.
  const std::string alias_default = (user != nullptr && *user != '\0') ? user : "anonymous";

  FlagSet flags;
  std::string server;
  Options opt;
  bool no_tls = false;
  bool show_version = false;
  flags.Text("server", &server, "localhost:7347",
             "murmurino server address, host[:port] (port 7347 if omitted)");
  flags.Text("room", &opt.room, "local", "room to join; created if it doesn't exist");
  flags.Text("alias", &opt.alias, alias_default, "your name in the chat");
  flags.Switch("no-tls", &no_tls, false, "connect over plain ws:// without encryption");
  flags.Switch("version", &show_version, false, "print the version and exit");
  flags.SetUsage([&flags] { usage(flags); });

  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kBadUsage:
      return 2;
    case FlagSet::Outcome::kParsed:
      break;
  }
  // Runs before the version check, so a stray argument beside --version ends with status 2 and no
  // version is printed.
  if (const auto status = checkArgs(flags)) return *status;
  if (show_version) {
    std::printf("murmurino %s\n", version::String().c_str());
    std::fflush(stdout);
    return 0;
  }
  opt.address = NormalizeAddress(server);
  opt.tls = !no_tls;
  termios attrs{};
  // tcgetattr succeeds only on a terminal, so its result alone picks the mode and the attributes
  // are dropped.
  opt.full_screen = ::tcgetattr(STDIN_FILENO, &attrs) == 0;
  return opt;
}

}  // namespace cli
