// Room history shared by two instances through a real nats-server with JetStream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "history_support.hpp"
#include "nats_process.hpp"
#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest::history {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Clock = std::chrono::system_clock;

RunningServer instance(const NatsServer& nats, const TempDir& config, int history = 100) {
  std::vector<std::string> args = LooseLimits();
  args.insert(args.end(), {"--nats", nats.Url(), "--history", std::to_string(history)});
  auto s = StartServer(args, config.Path());
  EXPECT_TRUE(s.process->WaitForOut("keeping up to " + std::to_string(history) +
                                        " messages per room: JetStream stream murmurino-history",
                                    10s))
      << s.process->Out();
  return s;
}

TEST(HistoryCluster, SaidOnOneInstanceIsReplayedOnAnother) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  const auto before = Clock::now();
  {
    auto alice = Join(a, "alice", "dev");
    // On B: what reaches B was stored first (instances relay only what JetStream has).
    auto reader = Join(b, "reader", "dev", true);
    EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
    alice->SendText("said on A");
    alice->SendText("and more");
    EXPECT_EQ(Next(*reader), "alice: said on A");
    EXPECT_EQ(Next(*reader), "alice: and more");
  }
  auto bob = Join(b, "bob", "dev");
  const auto r = ReadReplay(*bob, 300ms);
  ASSERT_TRUE(r.header) << r.first_live;
  EXPECT_THAT(Headers(2, before, Clock::now()), testing::Contains(*r.header));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"alice: said on A", "alice: and more"}));
  EXPECT_EQ(r.first_live, "<time-out>");
  auto other = Join(b, "carol", "elsewhere");
  EXPECT_FALSE(ReadReplay(*other, 300ms).header) << "replay never crosses rooms";
}

// A sender on A floods the room while newcomers join on B, again and again: each reads every
// message from its replay on exactly once, relayed live or replayed from JetStream.
TEST(HistoryCluster, AFloodDuringTheJoinReachesNewcomersOnAnotherInstanceExactlyOnce) {
  NatsServer nats;
  TempDir config;
  // The stream keeps the room's last N: N is well above what a loaded machine lets through
  // between a join and its replay's read.
  constexpr int kKept = 1000;
  auto a = instance(nats, config, kKept), b = instance(nats, config, kKept);
  const Flood flood(Join(a, "f", "dev", true), 100us);
  flood.AtLeast(200);
  // B hears only what A's store acknowledged: from then on each newcomer has a replay.
  ASSERT_TRUE(Heard(b, "dev", 0));
  constexpr int kJoins = 25;
  int outrun = 0;
  for (int j = 0; j < kJoins; ++j) {
    auto n = Join(b, "n" + std::to_string(j), "dev");
    const auto r = ReadReplay(*n, 10s);
    // Rarely, on a loaded machine, the flood outruns the whole window between a join and the
    // replay's read: nothing said before the join is kept any more, and all comes live.
    if (r.header) {
      ASSERT_NE(*r.header, kUnavailable) << "join " << j << "\n" << b.process->Err();
    } else {
      ++outrun;
    }
    // What A's store has acknowledged: up to the last kKept; the rest comes live.
    ASSERT_LE(r.lines.size(), std::size_t{kKept}) << r.header.value_or("");
    std::vector<int> seen;
    for (const auto& l : r.lines) seen.push_back(std::stoi(l.substr(3)));
    const std::size_t want = seen.size() + 50;
    for (std::string l = r.first_live; seen.size() < want; l = Next(*n)) {
      ASSERT_FALSE(l.starts_with("<")) << "join " << j << ": " << l << "\n" << b.process->Err();
      if (!l.starts_with("f: ")) continue;
      seen.push_back(std::stoi(l.substr(3)));
    }
    for (std::size_t i = 1; i < seen.size(); ++i)
      ASSERT_EQ(seen[i], seen[i - 1] + 1)
          << "join " << j << ": " << (i < r.lines.size() ? "in the replay" : "live") << " at " << i
          << "\n"
          << b.process->Err();
    n->SendClose(1000);
  }
  EXPECT_LE(outrun, kJoins / 5) << "newcomers without a replay\n" << b.process->Err();
}

// The history stream gone (deleted behind the servers' backs): a newcomer is told, and live
// chat across the instances goes on; history records again once the stream is back.
TEST(HistoryCluster, WithoutTheStreamANewcomerIsToldAndLiveChatGoesOn) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  auto alice = Join(a, "alice", "dev");
  EXPECT_FALSE(ReadReplay(*alice, 1s).header) << "nothing kept yet";
  alice->SendText("before");
  const std::string deleted =
      NatsRequest(nats.Port(), "$JS.API.STREAM.DELETE.murmurino-history", "");
  ASSERT_NE(deleted.find("\"success\":true"), std::string::npos) << deleted;

  auto bob = Join(b, "bob", "dev");
  const auto r = ReadReplay(*bob, 3s);
  EXPECT_EQ(r.welcome, "you joined as bob; also here \u2014 alice");
  EXPECT_EQ(r.header, kUnavailable);
  EXPECT_EQ(Next(*alice), "bob joined");
  bool heard = false;
  for (int i = 0; i < 10 && !heard; ++i) {
    alice->SendText("live " + std::to_string(i));
    for (std::string l = Next(*bob, 3s); !heard && !l.starts_with("<"); l = Next(*bob, 3s))
      heard = l == "alice: live " + std::to_string(i);
  }
  EXPECT_TRUE(heard) << "live chat goes on";
  bob->SendText("and back");
  EXPECT_EQ(Next(*alice), "bob: and back");
  EXPECT_TRUE(b.process->WaitForErr("history: cannot read from JetStream", 5s)) << b.process->Err();
}

}  // namespace
}  // namespace servertest::history
