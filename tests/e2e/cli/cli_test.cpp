// The command line as a user meets it: the built binary, its streams and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {

using testsupport::MurmurinoPath;
using testsupport::RunToEnd;
using testsupport::Spawn;

// Runs the built program with chosen arguments and compares its exit status and streams with the
// expected text. The expected usage is joined from a fixed head, the flag list, which alone
// depends on the user's name, and a fixed tail; its layout is checked by itself, without starting
// the program. The tests of usage, errors and the alias default go through run, which sets USER
// and gives an empty standard input. The last test builds its own Spawn and also looks at the
// request that reaches a local test server.
const std::string kHeader =
    "murmurino: a terminal chat\n"
    "\n"
    "Usage:\n"
    "  murmurino [flags]               open the full-screen chat\n"
    "  command | murmurino [flags]     pipe mode: send the input to the room and exit\n"
    "                                (lines arriving together go as one message)\n"
    "\n"
    "Flags:\n";

// The alias goes in without padding because it ends its line, so a longer one shifts no column.
std::string flagList(const std::string& alias) {
  return "  --alias    your name in the chat\n"
         "             default: " +
         alias +
         "\n"
         "  --no-tls   connect over plain ws:// without encryption\n"
         "             default: off\n"
         "  --room     room to join; created if it doesn't exist\n"
         "             default: local\n"
         "  --server   murmurino server address, host[:port] (port 7347 if omitted)\n"
         "             default: localhost:7347\n"
         "  --version  print the version and exit\n"
         "             default: off\n";
}

// The leading line feed makes the blank line after the flag list. A change of wording here also
// changes the size that UsageTextShape expects.
const std::string kTail =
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

// Holds for runs with USER set to alice, the default of run. It must stay below kHeader and kTail,
// since constants at this level are initialized in the order they are written.
const std::string kUsage = kHeader + flagList("alice") + kTail;

// A nullopt user takes USER out of the child's environment, while an empty string leaves it set
// but empty; the alias test needs both.
testsupport::Outcome run(std::vector<std::string> args,
                         std::optional<std::string> user = std::string("alice")) {
  Spawn s{.program = MurmurinoPath(), .args = std::move(args)};
  s.env["USER"] = user;
  s.stdin_mode = Spawn::Stdin::kDevNull;
  return RunToEnd(s);
}

TEST(Cli, UsageTextShape) {
  // The sizes catch a slip in the literals above, such as a lost space, without the long mismatch
  // that the other tests would print.
  EXPECT_EQ(kHeader.size(), 260u);
  EXPECT_EQ(kTail.size(), 1045u);
  // Every usage text and every "default:" starts at the 14th character; example descriptions
  // at the 48th.
  for (const std::string& line : {flagList("alice"), flagList("a-much-longer-alias")}) {
    // Steps from line start to line start. The list ends with a line feed, so the last find gives
    // size - 1 and at becomes size, which ends the loop; without that line feed, npos + 1 would
    // wrap to 0 and start over. Index 13 is the 14th character: "  --room" takes 8, then come 5
    // spaces.
    for (std::size_t at = 0; at < line.size(); at = line.find('\n', at) + 1)
      EXPECT_NE(line[at + 13], ' ') << line.substr(at, line.find('\n', at) - at);
  }
  // The distance from the preceding line feed, less one, is the column counted from 0: 2 spaces,
  // 40 characters of command and 5 spaces make 47.
  EXPECT_EQ(kTail.find("join the public") - kTail.rfind('\n', kTail.find("join the public")) - 1,
            47u);
}

TEST(Cli, StreamsAndStatuses) {
  // A blank line separates this message from the usage, while flag errors are followed by a single
  // line feed.
  const std::string unknown_extra = "unknown argument: extra\n\n" + kUsage;
  // The word help is answered on standard output, the -h and -help forms on standard error, all
  // with status 0; wrong input gives 2. help wins over --version on either side of it, and after
  // help even --bogus goes unnoticed. A bare -- ends the flags, so --room after it is a plain
  // argument. A boolean flag takes a value only after =, so in "--no-tls false" the second word is
  // an unknown argument.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"help"}, kUsage, "", 0},
      {{"help", "--version"}, kUsage, "", 0},
      {{"--version", "help"}, kUsage, "", 0},
      {{"help", "whatever", "--bogus"}, kUsage, "", 0},
      {{"--", "help"}, kUsage, "", 0},
      {{"--version"}, "murmurino v0.1.0\n", "", 0},
      {{"-version"}, "murmurino v0.1.0\n", "", 0},
      {{"--version=true", "--no-tls=false"}, "murmurino v0.1.0\n", "", 0},
      {{"-h"}, "", kUsage, 0},
      {{"--h"}, "", kUsage, 0},
      {{"-help"}, "", kUsage, 0},
      {{"--help"}, "", kUsage, 0},
      {{"--help=1", "--version"}, "", kUsage, 0},
      {{"--version", "extra"}, "", unknown_extra, 2},
      {{"HELP"}, "", "unknown argument: HELP\n\n" + kUsage, 2},
      {{"--", "--room"}, "", "unknown argument: --room\n\n" + kUsage, 2},
      {{"--room"}, "", "flag needs an argument: -room\n" + kUsage, 2},
      {{"--bogus"}, "", "flag provided but not defined: -bogus\n" + kUsage, 2},
      {{"--bogus=1"}, "", "flag provided but not defined: -bogus\n" + kUsage, 2},
      {{"---x"}, "", "bad flag syntax: ---x\n" + kUsage, 2},
      {{"--no-tls=maybe"},
       "",
       "invalid boolean value \"maybe\" for -no-tls: parse error\n" + kUsage,
       2},
      {{"--no-tls", "false"}, "", "unknown argument: false\n\n" + kUsage, 2},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// An empty USER counts as none. A name with a non-ASCII letter must come out byte for byte,
// neither escaped nor replaced.
TEST(Cli, AliasDefaultIsUserElseAnonymous) {
  const std::string anonymous = kHeader + flagList("anonymous") + kTail;
  EXPECT_EQ(run({"help"}, std::nullopt).out, anonymous);
  EXPECT_EQ(run({"help"}, std::string()).out, anonymous);
  EXPECT_EQ(run({"help"}, std::string("zoë")).out, kHeader + flagList("zoë") + kTail);
}

}  // namespace

namespace {

// Only standard input decides the mode: /dev/null and a closed descriptor both mean pipe mode,
// which connects with mode=pipe, sends nothing and closes normally.
TEST(Cli, StandardInputThatIsNoTerminalChoosesPipeMode) {
  for (const auto mode : {Spawn::Stdin::kDevNull, Spawn::Stdin::kClosed}) {
    // A fresh server for each mode, so the request read below can only come from this run.
    testsupport::WsServer server;
    Spawn s{.program = MurmurinoPath(),
            .args = {"--no-tls", "--server", server.Address(), "--alias", "ann"}};
    s.stdin_mode = mode;
    const auto r = RunToEnd(s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto req = server.NextRequest(std::chrono::seconds(1));
    ASSERT_TRUE(req);
    // No --room is passed, so room=local is the flag's default.
    EXPECT_EQ(req->target, "/ws?alias=ann&mode=pipe&room=local");
  }
}

}  // namespace
