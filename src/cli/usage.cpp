/*
 * Prints the help text and decides what leftover positional arguments mean. The text is assembled
 * in one string from a fixed header, the flag set's own entries and a fixed tail, then written to
 * whatever output the flag set holds at that moment. checkArgs relies on this: it switches the
 * output before asking for help text that was requested, and leaves it alone for an error.
 */
#include "cli/usage.hpp"

#include <fmt/format.h>

#include <string>

namespace cli {
namespace {

// Header and tail are appended as they stand and do not pass through fmt::format, so a brace in
// them needs no doubling.
constexpr std::string_view kHeader =
    "murmurino: a terminal chat\n"
    "\n"
    "Usage:\n"
    "  murmurino [flags]               open the full-screen chat\n"
    "  command | murmurino [flags]     pipe mode: send the input to the room and exit\n"
    "                                (lines arriving together go as one message)\n"
    "\n"
    "Flags:\n";

// The project runs no public server: both example hosts lie under the reserved example domains.
constexpr std::string_view kTail =
    "\n"
    "Keys (full screen):\n"
    "  Enter        send\n"
    "  PgUp/PgDn    scroll messages; typing jumps back to the newest\n"
    "  Ctrl+C       quit\n"
    "\n"
    "Mentions:\n"
    "  Write @name to mention someone: the message shows in amber on their screen\n"
    "  and their terminal bell rings. Mentions of you do the same on yours.\n"
    "\n"
    "Security:\n"
    "  Connections use TLS (wss://). A certificate from an authority this machine\n"
    "  trusts (Let's Encrypt, an installed company CA) is verified like a browser\n"
    "  does. A self-signed one is trusted the first time you connect: its\n"
    "  fingerprint is saved in ~/.config/murmurino/known_servers, and if it changes\n"
    "  later, the client refuses to connect, like SSH. Compare the fingerprint\n"
    "  with the one the server prints. --no-tls connects over plain ws://.\n"
    "\n"
    "Examples:\n"
    "  murmurino --server murmurino.example.net     join the public server\n"
    "  murmurino                                    join the local room on this machine's server\n"
    "  murmurino --server acme.example:7347 --room dev\n"
    "  make 2>&1 | murmurino --room ops             send the build output to the room\n";

}  // namespace

void usage(const FlagSet& flags) {
  std::string text(kHeader);
  for (const FlagSet::Flag* f : flags.Sorted()) {
    // The name is padded to 8 columns after "  --", so descriptions start at column 13, counted
    // from 0. The default lines below reach the same column with 2 blanks, 10 of padding and 1
    // more; a longer name pushes only its own description right.
    text += fmt::format("  --{:<8} {}\n", f->name, f->usage);
    // The test is on the default's text, so a text flag whose default is "false" would read "off"
    // too. An empty default gets no line.
    if (f->default_text == "false") {
      text += fmt::format("  {:<10} default: off\n", "");
    } else if (!f->default_text.empty()) {
      text += fmt::format("  {:<10} default: {}\n", "", f->default_text);
    }
  }
  text += kTail;
  std::fwrite(text.data(), 1, text.size(), flags.Output());
  std::fflush(flags.Output());
}

std::optional<int> checkArgs(FlagSet& flags) {
  const auto& args = flags.Args();
  if (args.empty()) return std::nullopt;
  // Only the first argument decides: "help x" returns 0, while "x help" is reported as unknown and
  // returns 2.
  if (args[0] == "help") {
    // Must come before the call, since usage asks the flag set for its output when it writes.
    flags.SetOutput(stdout);
    usage(flags);
    return 0;
  }
  const std::string line = fmt::format("unknown argument: {}\n\n", args[0]);
  // Goes to the same stream ahead of the usage text, whose flush pushes out both.
  std::fwrite(line.data(), 1, line.size(), flags.Output());
  usage(flags);
  return 2;
}

}  // namespace cli
