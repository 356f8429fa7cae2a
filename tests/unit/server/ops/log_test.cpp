// Log lines as an operator's tools read them: logfmt on a terminal, priorities in the journal.
#include "server/ops/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/ops/rate_limit.hpp"
#include "support/process.hpp"

namespace server::ops {
namespace {

using namespace std::chrono_literals;

// 2024-03-05T06:07:08.009Z
const auto kWhen = std::chrono::system_clock::time_point(1709618828s + 9ms);

// Matching is exact: upper case, a trailing space, a longer word or empty text gives no level at
// all, not a default. The second loop ties the two directions together, so a level whose printed
// name can't be parsed back fails here.
TEST(Log, LevelsParse) {
  const struct {
    const char* text;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},  {"warn", Level::kWarn},
      {"error", Level::kError}, {"INFO", std::nullopt},  {"warning", std::nullopt},
      {"", std::nullopt},       {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError})
    EXPECT_EQ(ParseLevel(LevelName(l)), l);
}

// Terminal lines open with a timestamp; journal lines drop it and open with the syslog priority in
// angle brackets: 3 for error, 4 for warn, 6 for info, 7 for debug. The message is quoted in every
// case, even the single word "stop", while a field value such as 4194304 stays bare.
TEST(Log, LinesAreLogfmt) {
  const struct {
    Level level;
    bool journal;
    std::string msg;
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {Level::kInfo,
       false,
       "listening",
       {{"addr", "wss://127.0.0.1:7347/ws"}, {"tls", true}},
       "ts=2024-03-05T06:07:08.009Z level=info msg=\"listening\" addr=wss://127.0.0.1:7347/ws "
       "tls=true\n"},
      {Level::kWarn,
       false,
       "client dropped as too slow",
       {{"peer", "192.0.2.1"}, {"queued", std::size_t{4194304}}, {"suppressed", 0}},
       "ts=2024-03-05T06:07:08.009Z level=warn msg=\"client dropped as too slow\" "
       "peer=192.0.2.1 queued=4194304 suppressed=0\n"},
      {Level::kError,
       true,
       "history write failed",
       {{"error", "disk I/O error"}},
       "<3>level=error msg=\"history write failed\" error=\"disk I/O error\"\n"},
      {Level::kInfo, true, "stop", {}, "<6>level=info msg=\"stop\"\n"},
      {Level::kWarn, true, "NATS lost", {}, "<4>level=warn msg=\"NATS lost\"\n"},
      {Level::kDebug, true, "x", {{"n", -3}}, "<7>level=debug msg=\"x\" n=-3\n"},
      // The program's own text: quoted only when it must be.
      {Level::kInfo,
       false,
       "a",
       {{"empty", ""}, {"eq", "a=b"}, {"q", "say \"hi\""}},
       "ts=2024-03-05T06:07:08.009Z level=info msg=\"a\" empty=\"\" eq=\"a=b\" "
       "q=\"say \\\"hi\\\"\"\n"},
      {Level::kInfo,
       false,
       "two\nlines",
       {{"path", "/tmp/a b\\c"}},
       "ts=2024-03-05T06:07:08.009Z level=info msg=\"two\\nlines\" path=\"/tmp/a b\\\\c\"\n"},
      // A key is the program's own word; anything else in it is flattened.
      {Level::kInfo,
       false,
       "k",
       {{"bad key=", 1}},
       "ts=2024-03-05T06:07:08.009Z level=info msg=\"k\" bad_key_=1\n"},
      {Level::kInfo,
       false,
       "f",
       {{"ratio", 0.5}},
       "ts=2024-03-05T06:07:08.009Z level=info msg=\"f\" ratio=0.5\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLine(c.level, c.msg, c.fields, kWhen, c.journal), c.want) << c.want;
}

// Unlike the program's own values, peer text is quoted even when plain, as "bob" shows, so a
// reader can tell where it ends. The bound is 96 bytes of input: 96 letters pass whole, 97 are cut
// to 96, and the ellipsis that marks the cut comes on top of those.
TEST(Log, PeerTextIsQuotedEscapedAndBounded) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"bob", R"("bob")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      // What would forge a field or a line of its own.
      {"x\" level=error msg=\"pwned", R"("x\" level=error msg=\"pwned")"},
      {"x\nts=1 level=error", R"("x\nts=1 level=error")"},
      {"\x1b[31mred\r", R"("\x1b[31mred\r")"},
      {"\u202egnp.exe", R"("\u202egnp.exe")"},  // right-to-left override
      {"\u2028", R"("\u2028")"},                // line separator
      {"zoë 日本", R"("zoë 日本")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {std::string(96, 'a'), "\"" + std::string(96, 'a') + "\""},
      {std::string(97, 'a'), "\"" + std::string(96, 'a') + "\u2026\""},
      // Cut at a character, not inside one: 95 bytes and a 2-byte ë do not fit in 96.
      {std::string(95, 'a') + "ëë", "\"" + std::string(95, 'a') + "\u2026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Field::Peer("alias", c.text).Value(), c.want) << c.want;

  const std::string line =
      FormatLine(Level::kInfo, "joined",
                 std::vector<Field>{Field::Peer("alias", std::string(100000, '\n'))}, kWhen, false);
  EXPECT_LT(line.size(), 600u);
  // The first newline found must also be the last byte, so the 100000 newlines from the peer
  // neither survive raw nor split the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(Log, ThresholdDropsLowerLevels) {
  std::vector<std::string> lines;
  // The sink holds a reference to `lines`, which therefore has to be declared before the logger
  // and outlive it.
  Logger log({.threshold = Level::kWarn,
              .sink = [&](std::string_view l) { lines.emplace_back(l); },
              .clock = [] { return kWhen; }});
  log.Debug("d");
  log.Info("i");
  log.Warn("w", {{"n", 1}});
  log.Error("e");
  // The threshold itself passes: at warn, the warn line and the error line come through, in call
  // order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ts=2024-03-05T06:07:08.009Z level=warn msg=\"w\" n=1\n");
  EXPECT_EQ(lines[1], "ts=2024-03-05T06:07:08.009Z level=error msg=\"e\"\n");
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  // Takes effect on the same logger at once: the debug line dropped earlier is now written as the
  // third one.
  log.SetThreshold(Level::kDebug);
  log.Debug("d");
  EXPECT_EQ(lines.size(), 3u);
}

// The value is device, colon, inode, here checked against device 8 and inode 12345. Both numbers
// must match and nothing may follow them, so one inode off, a missing half or a trailing letter
// all fail.
TEST(Log, JournalStreamMustNameStderr) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {"8:12345", true}, {"8:12346", false}, {"9:12345", false},  {"8:", false},
      {":12345", false}, {"", false},        {"8:12345x", false}, {"8;12345", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalStreamMatches(c.value, 8, 12345), c.want) << c.value;
}

// In a child whose standard error is a file: what Logger::ToStderr writes there, with
// $JOURNAL_STREAM naming that file or another one.
std::string stderrOfChild(bool stream_is_stderr) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/err";
  const pid_t pid = ::fork();
  // The child leaves only through _exit, which skips destructors and exit handlers. A plain return
  // would carry on running the tests in a second process.
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    // Taken after dup2, so it describes the file that now stands behind descriptor 2.
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    // For the mismatch only the inode moves by one: device 8 and inode 500 give "8:501", well
    // formed but naming another file. It has to be in the environment before the logger is made.
    const std::string value =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (stream_is_stderr ? 0 : 1));
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    const Logger log = Logger::ToStderr(Level::kInfo);
    log.Warn("reload failed", {{"error", "bad key"}});
    ::_exit(0);
  }
  // Waiting comes before reading, or the file might still be empty. Exit status 2 means the child
  // never got its standard error redirected.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value, so they don't compile in
  // a function that returns a string.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Log, UnderTheJournalLinesCarryThePriority) {
  EXPECT_EQ(stderrOfChild(true), "<4>level=warn msg=\"reload failed\" error=\"bad key\"\n");
  // This line is stamped from the real clock, so only its start and end can be compared.
  const std::string plain = stderrOfChild(false);
  EXPECT_TRUE(plain.starts_with("ts=")) << plain;
  EXPECT_TRUE(plain.ends_with(" level=warn msg=\"reload failed\" error=\"bad key\"\n")) << plain;
}

// The steps share one limiter and must run in order. An admitted line returns how many were held
// back since the last one for that key; nullopt means stay silent. "slow" passes at 0 ms, is held
// at 1 and 9999, and passes at 10000 with 2: an interval that has just elapsed is enough.
TEST(RateLimiter, OneLinePerKeyPerInterval) {
  using T = RateLimiter::Clock::time_point;
  const T t0{};
  RateLimiter limit(10s);
  const struct {
    const char* key;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> want;
  } steps[] = {
      {"slow", 0ms, 0},
      {"slow", 1ms, std::nullopt},
      {"slow", 9999ms, std::nullopt},
      {"fds", 5000ms, 0},    // keys are apart
      {"slow", 10000ms, 2},  // says how many were held back
      {"slow", 10001ms, std::nullopt},
      {"slow", 30000ms, 1},
      {"slow", 40000ms, 0},
      {"fds", 40000ms, 0},
  };
  for (const auto& s : steps)
    EXPECT_EQ(limit.Admit(s.key, t0 + s.at), s.want) << s.key << " at " << s.at.count();
}

TEST(RateLimiter, KeysFromPeersCannotGrowItPastItsBound) {
  using T = RateLimiter::Clock::time_point;
  const T t0{};
  RateLimiter limit(10s, 100);
  int admitted = 0;
  // The 10000 keys arrive 100 per millisecond, from 0 to 99 ms, all well inside one 10 s interval.
  // The condition tests whether the optional holds a value, so an admission reporting 0 held back
  // still counts.
  for (int i = 0; i < 10000; ++i)
    if (limit.Admit("peer" + std::to_string(i), t0 + std::chrono::milliseconds(i / 100)))
      ++admitted;
  // 100 keys of their own, then one shared overflow key for the rest.
  EXPECT_EQ(admitted, 101);
  // One more than the bound of 100, for the shared overflow key.
  EXPECT_LE(limit.Keys(), 101u);
  // Once their interval is over, old keys make room for new ones.
  EXPECT_EQ(limit.Admit("late", t0 + 11s), 0u);
  EXPECT_LE(limit.Keys(), 101u);
  // Only a second after its admission, so "late" is being tracked and is held back like any other
  // key.
  EXPECT_EQ(limit.Admit("late", t0 + 12s), std::nullopt);
}

}  // namespace
}  // namespace server::ops
