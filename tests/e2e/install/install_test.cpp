// What an installation puts in place, read as its users meet it: the files `cmake --install`
// writes, the manual pages as mandoc reads them, and the bash completion in a real terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tmux.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RunToEnd;
using testsupport::TempDir;
namespace fs = std::filesystem;

const std::string kSource = MURMURINO_SOURCE_DIR;
// The manual page and completion tests read this directory in the source tree, so they need no
// install step. Only the Install tests look at installed copies.
const std::string kDist = kSource + "/dist";

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up as a
// failed search in the caller. Binary mode keeps the bytes as they are.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The long flags a usage text lists, as "--name".
std::set<std::string> flagsIn(const std::string& usage) {
  std::set<std::string> flags;
  // A flag counts only where a usage line lists it: after exactly two spaces, with an optional
  // "-h, " before it. "  -h, --help" gives "--help", while a flag named within a description is
  // passed over. The name ends at the first character that is neither a lower-case letter nor a
  // hyphen.
  const std::regex flag(R"(^  (?:-h, )?(--[a-z][a-z-]*))");
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, flag)) flags.insert(m[1]);
  }
  return flags;
}

// Manual page source spells a literal hyphen as a backslash and a hyphen, so "--key-dir" becomes
// "\-\-key\-dir". The backslash has no special meaning in the replacement text.
std::string manEscaped(const std::string& flag) {
  return std::regex_replace(flag, std::regex("-"), "\\-");
}

TEST(Install, PutsExactlyTheListedFilesUnderThePrefix) {
  TempDir dir;
  const std::string prefix = dir.Path() + "/prefix";
  const auto r = RunToEnd(
      {"/usr/bin/env", {"cmake", "--install", MURMURINO_BINARY_DIR, "--prefix", prefix}, {}});
  // Stops here on failure, since iterating over a prefix that does not exist would throw.
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), prefix).string());
  const std::set<std::string> expected = {
      "bin/murmurino",
      "bin/murmurino-server",
      "share/man/man1/murmurino.1",
      "share/man/man1/murmurino-server.1",
      "share/bash-completion/completions/murmurino",
      "share/bash-completion/completions/murmurino-server",
      "share/zsh/vendor-completions/_murmurino",
      "share/fish/vendor_completions.d/murmurino.fish",
      "share/fish/vendor_completions.d/murmurino-server.fish",
      "lib/systemd/system/murmurino-server.service",
      "share/doc/murmurino/README.md",
      "share/doc/murmurino/LICENSE",
  };
  // Equality of the sets fails both ways, on a listed file that is missing and on an installed one
  // that is not listed. A newly installed file has to be added above.
  EXPECT_EQ(files, expected);

  // The installed programs run from where they were put.
  const auto version = RunToEnd({prefix + "/bin/murmurino", {"--version"}, {}});
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(version.out.rfind("murmurino ", 0), 0u) << version.out;
  EXPECT_EQ(RunToEnd({prefix + "/bin/murmurino-server", {"--help"}, {}}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((prefix + "/share/man/man1/murmurino.1").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: readable by all, writable by the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The unit starts the server of the configured prefix, keeping its key where the service
  // manager gives it a state directory.
  const std::string unit = readFile(prefix + "/lib/systemd/system/murmurino-server.service");
  // The leading newline ties the match to the start of a line, so a commented-out setting does not
  // count. The path is the prefix fixed when the build was configured, not the temporary one given
  // to --prefix above.
  EXPECT_NE(unit.find("\nExecStart=" MURMURINO_INSTALL_PREFIX "/bin/murmurino-server "),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("--key-dir /var/lib/murmurino-server"), std::string::npos);
  EXPECT_NE(unit.find("--history-file /var/lib/murmurino-server/history.db"), std::string::npos);
  EXPECT_NE(unit.find("\nStateDirectory=murmurino-server\n"), std::string::npos);
  EXPECT_NE(unit.find("\nDynamicUser=yes\n"), std::string::npos);
  // The server tells the service manager when it listens; a reload is a SIGHUP.
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
}

// The value of `key=` in the unit, the last one given.
std::string unitValue(const std::string& unit, const std::string& key) {
  // Each match overwrites the one before, so the last wins, and a key that is absent gives an
  // empty string. The key must start the line: "LimitNOFILE=524288" gives "524288".
  std::string value;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  return value;
}

// Asks the kernel for the limits of the running process. "?" means that the process is gone or the
// row was not found, and it equals no soft:hard pair, so the caller's comparison fails.
std::string openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) {
      // The label is 14 characters long; after it come the soft limit, the hard limit and the
      // unit. "Max open files 1024 4096 files" gives "1024:4096".
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + ":" + hard;
    }
  return "?";
}

// Takes the command line from the installed unit itself, runs it through the as_unit helper once
// per case, and reads the limit the live server ended up with.
TEST(Install, TheUnitsServerStartsWithItsDescriptorLimitAndRaisesOnlyALowerSoftOne) {
  TempDir dir;
  const std::string prefix = dir.Path() + "/prefix";
  ASSERT_EQ(
      RunToEnd(
          {"/usr/bin/env", {"cmake", "--install", MURMURINO_BINARY_DIR, "--prefix", prefix}, {}})
          .status,
      0);
  const std::string unit = readFile(prefix + "/lib/systemd/system/murmurino-server.service");
  const std::string limit = unitValue(unit, "LimitNOFILE");
  ASSERT_EQ(limit, "524288") << unit;
  EXPECT_NE(unit.find("\nSystemCallFilter=~@privileged @resources\n"), std::string::npos);
  // ExecStart, with a free port and a key directory of the test's own.
  std::istringstream exec(unitValue(unit, "ExecStart"));
  // Splits on white space alone, with no quoting or variable expansion, so it holds as long as
  // ExecStart is made of plain words.
  std::vector<std::string> args;
  for (std::string word; exec >> word;) args.push_back(word);
  ASSERT_GE(args.size(), 5u);
  args[0] = prefix + "/bin/murmurino-server";
  // The bound keeps args[i + 1] inside the vector when a flag comes last. Port 0 lets the kernel
  // pick a free port, so the test cannot collide with a server already running.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--listen") args[i + 1] = "127.0.0.1:0";
    if (args[i] == "--key-dir") args[i + 1] = dir.Path() + "/state";
    if (args[i] == "--history-file") args[i + 1] = dir.Path() + "/state/history.db";
  }

  // Our own hard limit bounds what a test without privileges can give the server.
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  // With a hard limit of 4096 here this is "4096"; with an unlimited one, the largest rlim_t
  // value, it is the unit's own 524288.
  const std::string most =
      std::to_string(std::min<rlim_t>(ours.rlim_max, static_cast<rlim_t>(std::stoul(limit))));
  struct Case {
    std::string name;
    std::string given;  // soft:hard
    bool no_raise;
    std::string want;
  };
  const std::vector<Case> cases = {
      // As the unit runs it: nothing to raise, and raising would kill it.
      {"LimitNOFILE=" + limit, limit + ":" + limit, true, most + ":" + most},
      // As systemd runs a unit without the line: 1024 under a higher hard limit.
      {"systemd's default", "1024:" + most, false, most + ":" + most},
  };
  for (const auto& c : cases) {
    // The helper's options end at "--"; the server and its arguments follow. The helper replaces
    // itself with the server by execv, so the process id stays the same and server.Pid() below is
    // the server's.
    std::vector<std::string> wrapped = {"--nofile", c.given};
    if (c.no_raise) wrapped.push_back("--no-raise");
    wrapped.push_back("--");
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    testsupport::Spawn spawn{AS_UNIT_BIN, wrapped, {}};
    spawn.env["XDG_CONFIG_HOME"] = std::nullopt;
    spawn.env["HOME"] = std::nullopt;
    testsupport::Process server(spawn);
    // The limit is read only after this output, when the helper has handed over to the server. The
    // server must therefore have raised its soft limit before it prints the fingerprint.
    ASSERT_TRUE(server.WaitForOut("key fingerprint", 30s)) << c.name << "\n"
                                                           << server.Out() << server.Err();
    EXPECT_EQ(openFilesLimit(server.Pid()), c.want) << c.name;
    // The server must not complain under its own name. The helper's note about a lowered hard
    // limit starts with "as_unit:" and is allowed.
    EXPECT_EQ(server.Err().find("murmurino-server"), std::string::npos) << c.name << server.Err();
    // A zero wait only asks whether the process has ended. With --no-raise, a call that sets the
    // descriptor limit would have killed it.
    EXPECT_FALSE(server.Wait(0s)) << c.name << ": still running";
  }
}

TEST(ManualPages, AreLintCleanAndNameEveryFlagOfTheirProgram) {
  struct Page {
    std::string man;
    std::string program;
    std::vector<std::string> usage_args;
  };
  const std::vector<Page> pages = {
      {"murmurino.1", MURMURINO_BIN, {"help"}},
      {"murmurino-server.1", MURMURINO_SERVER_BIN, {"--help"}},
  };
  for (const auto& page : pages) {
    const std::string path = kDist + "/man/" + page.man;
    const auto lint = RunToEnd({"/usr/bin/env", {"mandoc", "-Tlint", "-Wstyle", path}, {}});
    EXPECT_EQ(lint.status, 0) << page.man << " (mandoc comes with scripts/install-deps)\n"
                              << lint.out << lint.err;
    // Style remarks count too: the page must pass without a word of output, not just with status
    // 0.
    EXPECT_EQ(lint.out + lint.err, "");

    const std::string usage = RunToEnd({page.program, page.usage_args, {}}).out;
    const auto flags = flagsIn(usage);
    // Without this floor, an empty usage text or a changed layout would give no flags, and the
    // loop below would pass without checking anything.
    EXPECT_GE(flags.size(), 5u) << usage;
    const std::string text = readFile(path);
    for (const auto& flag : flags)
      EXPECT_NE(text.find(manEscaped(flag)), std::string::npos)
          << page.man << " does not describe " << flag;
  }
}

TEST(Completions, OfferEveryFlagOfTheirProgram) {
  struct Script {
    std::string file;
    std::string program;
    std::vector<std::string> usage_args;
  };
  // "_murmurino" is listed twice because the one zsh script serves both programs and must offer
  // the flags of each.
  const std::vector<Script> scripts = {
      {"murmurino.bash", MURMURINO_BIN, {"help"}},
      {"murmurino.fish", MURMURINO_BIN, {"help"}},
      {"_murmurino", MURMURINO_BIN, {"help"}},
      {"murmurino-server.bash", MURMURINO_SERVER_BIN, {"--help"}},
      {"murmurino-server.fish", MURMURINO_SERVER_BIN, {"--help"}},
      {"_murmurino", MURMURINO_SERVER_BIN, {"--help"}},
  };
  for (const auto& s : scripts) {
    const std::string text = readFile(kDist + "/completions/" + s.file);
    const auto flags = flagsIn(RunToEnd({s.program, s.usage_args, {}}).out);
    EXPECT_GE(flags.size(), 5u);
    for (const auto& flag : flags) {
      // fish names a long flag without its dashes: "-l server".
      const bool fish = s.file.ends_with(".fish");
      // For fish, "--server" is sought as "-l server ". The closing space keeps a flag from being
      // satisfied by a longer one that begins the same way.
      const std::string needle = fish ? "-l " + flag.substr(2) + " " : flag;
      EXPECT_NE(text.find(needle), std::string::npos) << s.file << " does not offer " << flag;
    }
  }
}

// The bash completion run as bash runs it: COMP_LINE and COMP_POINT set, the function called,
// COMPREPLY printed one per line.
std::vector<std::string> complete(const std::string& script, const std::string& function,
                                  const std::string& line, const std::string& config_home) {
  // Puts the cursor at the end of the line. Read drops a trailing blank, so an empty word is added
  // for it: "murmurino --server " has three words and completes the third, while "murmurino
  // --server" completes the flag itself. Words split at white space only, so "--server=l" stays
  // one word.
  const std::string program =
      "source \"$1\"; COMP_LINE=$2; COMP_POINT=${#2}; "
      "read -r -a COMP_WORDS <<<\"$2\"; "
      "[[ $2 == *' ' ]] && COMP_WORDS+=(''); "
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
      function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
  // After the program text, "bash" becomes $0, the script $1 and the line $2. Passed as arguments,
  // they need no quoting within the program.
  testsupport::Spawn spawn{"/bin/bash", {"-c", program, "bash", script, line}, {}};
  spawn.env["XDG_CONFIG_HOME"] = config_home;
  const auto r = RunToEnd(spawn);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  // With an empty COMPREPLY, printf still prints one blank line. Dropping blank lines turns that
  // into an empty vector, which is what "no candidates" compares equal to.
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(Completions, BashCompletesFlagsAndTheServersRecordedInKnownServers) {
  TempDir config;
  fs::create_directories(config.Path() + "/murmurino");
  // The lines cover a commented-out entry, an indented one ending in a carriage return, and a
  // blank one; the cases below expect the second to be offered trimmed and the other two skipped.
  // The unnamed stream closes at the end of the statement, so the file is complete before bash
  // reads it.
  std::ofstream(config.Path() + "/murmurino/known_servers")
      << "localhost:7347 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n"
      << "#old.example.org:7347 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n"
      << "  [::1]:7347 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\r\n"
      << "\n"
      << "chat.example.org:443 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n";
  const std::string script = kDist + "/completions/murmurino.bash";
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"murmurino --se", {"--server"}},
      {"murmurino -", {"--server", "--room", "--alias", "--no-tls", "--version", "--help"}},
      {"murmurino --server ", {"localhost:7347", "[::1]:7347", "chat.example.org:443"}},
      {"murmurino --server c", {"chat.example.org:443"}},
      // Readline replaces only what follows the last colon or equals sign.
      {"murmurino --server localhost:", {"7347"}},
      {"murmurino --server=l", {"localhost:7347"}},
      {"murmurino --server=", {"localhost:7347", "[::1]:7347", "chat.example.org:443"}},
      {"murmurino --no-tls=", {"true", "false"}},
      {"murmurino --room ", {}},
      {"murmurino --room dev h", {"help"}},
  };
  // The vectors must match in order as well, so servers are expected in the order of the file.
  for (const auto& [line, want] : cases)
    EXPECT_EQ(complete(script, "_murmurino", line, config.Path()), want) << line;

  TempDir empty;
  EXPECT_EQ(complete(script, "_murmurino", "murmurino --server ", empty.Path()), Words{})
      << "no known_servers yet";

  const std::string server = kDist + "/completions/murmurino-server.bash";
  EXPECT_EQ(complete(server, "_murmurino_server", "murmurino-server --key-", empty.Path()),
            Words{"--key-dir"});
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(complete(server, "_murmurino_server", "murmurino-server --listen ", empty.Path()),
            (Words{"127.0.0.1:7347", "0.0.0.0:7347", "[::]:7347"}));
}

// Unlike complete(), which calls the function directly, this goes through readline, so it also
// covers the script's registration of the function and what Tab puts on the line.
TEST(Completions, TabCompletesInAnInteractiveBash) {
  TempDir config;
  fs::create_directories(config.Path() + "/murmurino");
  // The two names share no first letter, so Tab alone cannot extend an empty word, and "l" is
  // enough to single one out.
  std::ofstream(config.Path() + "/murmurino/known_servers")
      << "chat.example.org:7347 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n"
      << "localhost:7347 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n";
  testsupport::TmuxPane::Options o;
  // Readline draws on standard error, which the pane's script sends to a file: give it back.
  o.argv = {"/bin/sh", "-c", "exec /bin/bash --norc --noprofile -i 2>/dev/tty"};
  // A fixed prompt lets the checks below match whole command lines. The null files keep the user's
  // history and key settings from changing what Tab does.
  o.env = {{"XDG_CONFIG_HOME", config.Path()},
           {"PS1", "$ "},
           {"HISTFILE", "/dev/null"},
           {"INPUTRC", "/dev/null"}};
  testsupport::TmuxPane pane(o);
  ASSERT_TRUE(pane.WaitForScreen("$", 20s)) << pane.Capture();
  // Clearing the screen removes this command, so later matches come from what follows. The second
  // argument marks text to type as it stands; without it, the string names a key.
  pane.SendKeys("source '" + kDist + "/completions/murmurino.bash'; clear", true);
  pane.SendKeys("Enter");

  pane.SendKeys("murmurino --se", true);
  pane.SendKeys("Tab");
  // The closing space shows that the flag was completed as the only match. Waiting for it ensures
  // the next Tabs act on an empty word after the flag.
  ASSERT_TRUE(pane.WaitForScreen("$ murmurino --server ", 20s)) << pane.Capture();
  // The first Tab finds two candidates with nothing in common to insert; the second makes readline
  // list them.
  pane.SendKeys("Tab");
  pane.SendKeys("Tab");
  EXPECT_TRUE(pane.WaitForScreen("localhost:7347", 20s)) << pane.Capture();
  EXPECT_TRUE(pane.WaitForScreen("chat.example.org:7347", 20s)) << pane.Capture();
  pane.SendKeys("l", true);
  pane.SendKeys("Tab");
  // The prompt is part of the expected text, so the list printed above, which also holds this
  // address, cannot satisfy the check.
  EXPECT_TRUE(pane.WaitForScreen("$ murmurino --server localhost:7347 ", 20s)) << pane.Capture();
}

}  // namespace
