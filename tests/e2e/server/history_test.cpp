// Room history on one server: the built binary with a real SQLite file, over real sockets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "history_support.hpp"
#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest::history {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Clock = std::chrono::system_clock;

RunningServer start(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = LooseLimits();
  const bool has_file = std::find(extra.begin(), extra.end(), "--history-file") != extra.end();
  if (!has_file) extra.insert(extra.end(), {"--history-file", dir.Path() + "/history.db"});
  args.insert(args.end(), extra.begin(), extra.end());
  return StartServer(args, dir.Path());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void stop(RunningServer& s) {
  s.process->Signal(SIGTERM);
  EXPECT_EQ(s.process->Wait(30s), 0) << s.process->Err();
}

TEST(HistoryReplay, AFullScreenNewcomerGetsWhatWasSaidFramedByteForByte) {
  TempDir dir;
  auto s = start(dir);
  const auto before = Clock::now();
  auto alice = Join(s, "alice", "dev");
  auto first = ReadReplay(*alice, 300ms);
  EXPECT_EQ(first.welcome, "you joined as alice; nobody else is here yet");
  EXPECT_FALSE(first.header) << "a room with nothing kept sends neither notice";
  EXPECT_EQ(first.first_live, "<time-out>");

  auto pete = Join(s, "pete", "dev", true);  // pipe mode: a batch of lines is one message
  auto carol = Join(s, "carol", "dev");
  EXPECT_EQ(Next(*alice), "carol joined");
  alice->SendText("hello \xff");  // kept as delivered: made valid UTF-8
  pete->SendText("build ok\nall tests pass");
  EXPECT_EQ(Next(*carol), "you joined as carol; also here \u2014 alice, pete");
  EXPECT_EQ(Next(*carol), "alice: hello \uFFFD");
  EXPECT_EQ(Next(*carol), "pete: build ok\nall tests pass");
  auto other = Join(s, "ann", "dev2", true);
  other->SendText("another room");
  carol->SendClose(1000);
  EXPECT_EQ(Next(*alice), "pete: build ok\nall tests pass");
  EXPECT_EQ(Next(*alice), "carol left");
  const auto after = Clock::now();

  auto bob = Join(s, "bob", "dev");
  const auto r = ReadReplay(*bob, 300ms);
  EXPECT_EQ(r.welcome, "you joined as bob; also here \u2014 alice, pete");
  ASSERT_TRUE(r.header);
  EXPECT_THAT(Headers(2, before, after), testing::Contains(*r.header));
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"alice: hello \uFFFD", "pete: build ok\nall tests pass"}))
      << "notices are not kept; another room's lines never come";
  EXPECT_EQ(r.first_live, "<time-out>");
  alice->SendText("live now");
  EXPECT_EQ(Next(*bob), "alice: live now");

  // One message: the singular.
  auto dan = Join(s, "dan", "dev2");
  const auto one = ReadReplay(*dan, 300ms);
  ASSERT_TRUE(one.header);
  EXPECT_THAT(Headers(1, before, Clock::now()), testing::Contains(*one.header));
  EXPECT_EQ(one.lines, std::vector<std::string>{"ann: another room"});

  // Pipe mode gets no replay.
  auto pipe = Join(s, "reader", "dev", true);
  EXPECT_EQ(Next(*pipe, 500ms), "<time-out>");
}

TEST(HistoryBounds, KeepsTheNewestNPerRoomWithinTheAge) {
  TempDir dir;
  auto s = start(dir, {"--history", "3", "--history-age", "4s"});
  auto old = Join(s, "s", "aged", true);
  old->SendText("too old");
  std::this_thread::sleep_for(5s);
  old->SendText("fresh");
  auto say = Join(s, "s", "dev", true);
  for (int i = 0; i < 5; ++i) say->SendText("m" + std::to_string(i));
  auto r = ReadReplay(*Join(s, "n1", "dev"), 300ms);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"s: m2", "s: m3", "s: m4"})) << "the newest 3";
  r = ReadReplay(*Join(s, "n2", "aged"), 300ms);
  EXPECT_EQ(r.lines, std::vector<std::string>{"s: fresh"}) << "nothing older than 4 s";
}

// 1 KiB over all rooms, oldest first: a client that makes many rooms cannot fill the disk.
TEST(HistoryBounds, AllRoomsTogetherKeepAtMostMaxBytesOldestFirst) {
  TempDir dir;
  auto s = start(dir, {"--history-max-bytes", "1K"});
  auto a = Join(s, "o", "big", true);
  for (int i = 0; i < 10; ++i) a->SendText(fmt::format("{:02}{}", i, std::string(95, 'x')));
  auto b = Join(s, "p", "bigger", true);
  for (int i = 0; i < 10; ++i) b->SendText(fmt::format("{:02}{}", i, std::string(95, 'y')));
  // The limit holds for what is written: a replay may read what the open transaction still
  // holds, so look again after the commit.
  Replay big, latest;
  for (int i = 0; i < 50; ++i) {
    big = ReadReplay(*Join(s, "n" + std::to_string(i), "big"), 300ms);
    latest = ReadReplay(*Join(s, "m" + std::to_string(i), "bigger"), 300ms);
    if (big.lines.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::size_t bytes = 0;  // as the limit counts them: room name and line
  for (const auto& l : big.lines) bytes += 3 + l.size();
  for (const auto& l : latest.lines) bytes += 6 + l.size();
  EXPECT_LE(bytes, 1024u);
  EXPECT_TRUE(big.lines.empty()) << "the older room went first";
  ASSERT_GE(latest.lines.size(), 5u) << "the newest room keeps its newest";
  for (std::size_t i = 0; i < latest.lines.size(); ++i)
    EXPECT_EQ(latest.lines[latest.lines.size() - 1 - i],
              fmt::format("p: {:02}{}", 9 - i, std::string(95, 'y')));
}

TEST(HistoryBounds, HistoryZeroStoresAndReplaysNothing) {
  TempDir dir;
  const std::string file = dir.Path() + "/off.db";
  auto s = start(dir, {"--history", "0", "--history-file", file});
  auto a = Join(s, "a", "dev", true);
  a->SendText("not kept");
  auto b = Join(s, "b", "dev");
  const auto r = ReadReplay(*b, 500ms);
  EXPECT_FALSE(r.header);
  EXPECT_EQ(r.first_live, "<time-out>");
  a.reset();
  b.reset();
  stop(s);
  EXPECT_FALSE(std::filesystem::exists(file)) << "no file is made";
  EXPECT_EQ(s.process->Out().find("keeping"), std::string::npos) << s.process->Out();
}

// SIGTERM writes everything; the next start replays it.
TEST(HistoryDurability, ARestartKeepsHistoryAndSigtermLosesNothing) {
  TempDir dir;
  auto s = start(dir);
  EXPECT_NE(s.process->Out().find("keeping up to 100 messages per room: file " + dir.Path() +
                                  "/history.db"),
            std::string::npos)
      << s.process->Out();
  auto sender = Join(s, "s", "dev", true);
  auto reader = Join(s, "r", "dev", true);
  for (int i = 0; i < 150; ++i) sender->SendText("m" + std::to_string(i));
  // The last one delivered is the last one the server handled; stop right then.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Next(*reader), "s: m" + std::to_string(i));
  stop(s);
  EXPECT_EQ(PlainErr(s.process->Err()), "");

  auto again = start(dir);
  const auto r = ReadReplay(*Join(again, "n", "dev"), 300ms);
  std::vector<std::string> want;
  for (int i = 50; i < 150; ++i) want.push_back("s: m" + std::to_string(i));
  EXPECT_EQ(r.lines, want);
  ASSERT_TRUE(r.header);
  EXPECT_TRUE(r.header->starts_with("\u2500\u2500 100 earlier messages, from ")) << *r.header;
}

// A kill loses at most the last moments: everything the server had delivered well before it
// is replayed after a restart, in order, without a gap or a double. The server promises
// 100 ms; the test allows 500 ms, as a sanitized build on a loaded two-core machine can leave
// the writer thread unscheduled for a few hundred ms (at ~1000 messages a second that is
// ~500 messages, against the thousands sent).
TEST(HistoryDurability, SigkillUnderLoadLosesOnlyTheLastMoments) {
  TempDir dir;
  auto s = start(dir, {"--history", "100000"});
  auto sender = Join(s, "s", "dev", true);
  auto reader = Join(s, "r", "dev", true);
  std::atomic<bool> stop_sending{false};
  std::thread send([&] {
    for (int i = 0; !stop_sending; ++i) {
      if (!sender->SendText(std::to_string(i))) break;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::mutex mu;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> received;
  std::thread read([&] {
    for (;;) {
      const std::string m = Next(*reader, 3s);
      if (!m.starts_with("s: ")) return;
      std::lock_guard lock(mu);
      received.emplace_back(std::stoi(m.substr(3)), std::chrono::steady_clock::now());
    }
  });
  std::this_thread::sleep_for(2s);
  const auto killed_at = std::chrono::steady_clock::now();
  s.process->Signal(SIGKILL);
  EXPECT_EQ(s.process->Wait(10s), 128 + SIGKILL);
  stop_sending = true;
  send.join();
  read.join();

  int delivered_well_before = -1;
  for (const auto& [n, at] : received)
    if (at < killed_at - 500ms) delivered_well_before = std::max(delivered_well_before, n);
  ASSERT_GT(delivered_well_before, 100) << "the sender was slower than expected";

  auto again = start(dir, {"--history", "100000"});
  const auto r = ReadReplay(*Join(again, "n", "dev"), 300ms);
  for (std::size_t i = 0; i < r.lines.size(); ++i)
    ASSERT_EQ(r.lines[i], "s: " + std::to_string(i)) << "a prefix of what was sent, in order";
  EXPECT_GT(static_cast<int>(r.lines.size()), delivered_well_before);
  std::cout << "kill: " << received.size() << " delivered, " << r.lines.size()
            << " replayed after the restart\n";
}

TEST(HistoryFiles, RefusesAFileThatIsNotOursOrDamagedOrUncreatableAndLeavesItAlone) {
  TempDir dir;
  // A real history file, of several pages.
  const std::string good = dir.Path() + "/good.db";
  {
    auto s = start(dir, {"--history-file", good});
    auto a = Join(s, "a", "dev", true);
    auto r = Join(s, "r", "dev", true);
    for (int i = 0; i < 300; ++i) a->SendText(std::string(200, 'x'));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(Next(*r).size(), 203u);
    stop(s);
  }
  const std::string bytes = readFile(good);
  ASSERT_GT(bytes.size(), 40000u);
  struct Case {
    std::string name;
    std::string content;  // none: a directory is made instead
    bool directory = false;
  };
  std::string header_gone = bytes;
  header_gone.replace(0, 16, "not a database!!");
  std::string app_changed = bytes;
  app_changed[70] = '\x01';  // the application id: someone else's SQLite database
  const std::vector<Case> cases = {
      {"text.db", std::string(8192, 'z')},
      {"header.db", header_gone},
      {"other-app.db", app_changed},
      {"cut.db", bytes.substr(0, bytes.size() / 2)},
      {"dir.db", "", true},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Path() + "/" + c.name;
    if (c.directory)
      std::filesystem::create_directory(path);
    else
      std::ofstream(path, std::ios::binary) << c.content;
    testsupport::Spawn spawn{
        ServerPath(), {"--no-tls", "--listen", "127.0.0.1:0", "--history-file", path}, {}};
    spawn.env["XDG_CONFIG_HOME"] = dir.Path();
    const auto out = testsupport::RunToEnd(spawn);
    EXPECT_EQ(out.status, 1) << c.name << ": " << out.out << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    EXPECT_TRUE(out.err.starts_with("murmurino-server: " + path + ": ")) << out.err;
    EXPECT_EQ(out.out.find("listening"), std::string::npos) << c.name;
    if (!c.directory) {
      EXPECT_TRUE(readFile(path) == c.content) << c.name << " was changed";
    }
  }

  const std::string missing = dir.Path() + "/no/such/dir/history.db";
  testsupport::Spawn spawn{
      ServerPath(), {"--no-tls", "--listen", "127.0.0.1:0", "--history-file", missing}, {}};
  spawn.env["XDG_CONFIG_HOME"] = dir.Path();
  const auto out = testsupport::RunToEnd(spawn);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "murmurino-server: " + missing + ": cannot create: No such file or directory\n");
  EXPECT_TRUE(readFile(good) == bytes) << "the good file was only read by these starts";
}

// A sender floods the room while newcomers join, again and again: each newcomer reads every
// message from its replay on exactly once, whether it came in the replay or live.
TEST(HistoryJoin, AFloodDuringTheJoinReachesEachNewcomerExactlyOnce) {
  TempDir dir;
  auto s = start(dir);
  // Fast enough that a message is often read in the same turn of the server's loop as the
  // join: what has not yet been handed to the store must reach the replay too.
  const Flood flood(Join(s, "f", "dev", true), 50us);
  flood.AtLeast(200);
  ASSERT_TRUE(Heard(s, "dev", 99)) << "a full replay from the first join on";
  constexpr int kJoins = 40;
  for (int j = 0; j < kJoins; ++j) {
    auto n = Join(s, "n" + std::to_string(j), "dev");
    const auto r = ReadReplay(*n, 10s);
    ASSERT_TRUE(r.header) << "join " << j;
    ASSERT_EQ(r.lines.size(), 100u) << *r.header;
    std::vector<int> seen;
    for (const auto& l : r.lines) seen.push_back(std::stoi(l.substr(3)));
    // Then live until 50 more have come.
    for (std::string l = r.first_live; seen.size() < 150; l = Next(*n)) {
      ASSERT_FALSE(l.starts_with("<")) << "join " << j << ": " << l;
      if (!l.starts_with("f: ")) continue;  // others' join and leave notices
      seen.push_back(std::stoi(l.substr(3)));
    }
    for (std::size_t i = 1; i < seen.size(); ++i)
      ASSERT_EQ(seen[i], seen[i - 1] + 1)
          << "join " << j << ": " << (i < 100 ? "in the replay" : "live") << " at " << i;
    n->SendClose(1000);
  }
}

}  // namespace
}  // namespace servertest::history
