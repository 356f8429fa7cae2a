// A server at its limits: --max-conns, the descriptor limit, and rooms that many join at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr int kText = 0x1;

// Per-address limits out of the way: every client comes from 127.0.0.1.
const std::vector<std::string> kManyFromOneAddress = {"--no-tls", "--max-conns-per-addr", "1000",
                                                      "--max-joins-per-minute", "100000"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string next(WsClient& c, std::chrono::milliseconds timeout = 10s) {
  const auto f = c.Next(timeout);
  if (!f) return "<time-out>";
  if (f->opcode != kText) return "<opcode " + std::to_string(f->opcode) + ">";
  return f->payload;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::unique_ptr<WsClient> pipeMember(int port, const std::string& alias) {
  auto c = WsClient::Connect(port, false);
  EXPECT_TRUE(c);
  if (!c) return c;
  const auto a = c->Upgrade(Target(alias, "dev", true));
  EXPECT_EQ(a.status, 101) << alias << ": " << a.head << a.body;
  return c;
}

TEST(ServerCapacity, RefusesUpgradesPastMaxConnsWith503AndServesTheOthers) {
  TempDir config;
  auto s = StartServer(with(kManyFromOneAddress, {"--max-conns", "50"}), config.Path());
  std::vector<std::unique_ptr<WsClient>> members;
  for (int i = 0; i < 50; ++i) members.push_back(pipeMember(s.port, "m" + std::to_string(i)));
  ASSERT_FALSE(HasFailure());

  auto late = WsClient::Connect(s.port, false);
  ASSERT_TRUE(late);
  const auto refused = late->Upgrade(Target("late", "dev", true));
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_EQ(refused.body, "server full; try again later\n");

  // The fifty talk on.
  ASSERT_TRUE(members[0]->SendText("still here"));
  EXPECT_EQ(next(*members[49]), "m0: still here");
  ASSERT_TRUE(members[49]->SendText("so am I"));
  EXPECT_EQ(next(*members[0]), "m49: so am I");

  // One leaves: its place is free for the next.
  members[10]->SendClose(1000);
  members[10].reset();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       status != 101 && std::chrono::steady_clock::now() < until;) {
    auto c = WsClient::Connect(s.port, false);
    ASSERT_TRUE(c);
    status = c->Upgrade(Target("next", "dev", true)).status;
    if (status != 101) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 101);
}

TEST(ServerCapacity, OutOfDescriptorsItSaysSoOnceAndServesTheOthers) {
  TempDir config;
  // Soft and hard limit alike, as an operator's ulimit -n sets them.
  testsupport::Spawn spawn{"/bin/sh",
                           with({"-c", "ulimit -n 256 && exec \"$0\" \"$@\"", ServerPath(),
                                 "--listen", "127.0.0.1:0", "--max-conns", "1000"},
                                kManyFromOneAddress),
                           {}};
  spawn.env["XDG_CONFIG_HOME"] = config.Path();
  spawn.env["XDG_STATE_HOME"] = config.Path();
  testsupport::Process server(spawn);
  ASSERT_TRUE(server.WaitForOut("/ws\n", 30s)) << server.Err();
  std::smatch m;
  const std::string out = server.Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)")));
  const int port = std::stoi(m[1]);
  std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
  std::string limits_text((std::istreambuf_iterator<char>(limits)), {});
  EXPECT_TRUE(std::regex_search(limits_text, std::regex(R"(Max open files\s+256\s+256)")))
      << limits_text;

  // The kernel completes every connection; the server takes what its descriptors allow.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(pipeMember(port, "c" + std::to_string(i)));
  // A message and a connection's end before the descriptors run out: a sanitized server's
  // vptr check needs a pipe the first time it meets a type, and without one would take a
  // sound call for a bad one.
  ASSERT_TRUE(clients[0]->SendText("hi"));
  ASSERT_EQ(next(*clients[1]), "c0: hi");
  {
    auto gone = pipeMember(port, "gone");
    ASSERT_TRUE(gone->SendClose(1000));
    for (auto f = gone->Next(10s); f && f->opcode != -1; f = gone->Next(10s)) {
    }
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 2; i < 400; ++i) {
    auto c = WsClient::Connect(port, false);
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->SendUpgrade(Target("c" + std::to_string(i), "dev", true)));
    clients.push_back(std::move(c));
  }
  // Accepted in the order they came: the first are served, then one waits.
  std::size_t served = 2;
  while (served < clients.size() && clients[served]->ReadAnswer(3s).status == 101) ++served;
  EXPECT_GE(served, 150u);
  EXPECT_LT(served, 256u);
  const std::string line = R"(msg="cannot accept a connection" error="Too many open files" )";
  ASSERT_TRUE(server.WaitForErr(line, 10s)) << server.Err();
  // Served ones still talk.
  ASSERT_TRUE(clients[0]->SendText("hello"));
  EXPECT_EQ(next(*clients[served - 1]), "c0: hello") << served << " served\n" << server.Err();
  std::this_thread::sleep_for(1s);  // ten more tries at accepting
  EXPECT_EQ(count(server.Err(), line), 1u) << server.Err();
  EXPECT_TRUE(std::regex_search(server.Err(), std::regex(line + R"(open=\d+ )"))) << server.Err();

  clients.clear();
  const auto left = std::chrono::steady_clock::now();
  auto newcomer = WsClient::Connect(port, false);
  ASSERT_TRUE(newcomer) << std::strerror(errno) << "\n" << server.Err();
  EXPECT_EQ(newcomer->Upgrade(Target("new", "dev", true)).status, 101);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
  EXPECT_EQ(count(server.Err(), line), 1u) << server.Err();
}

// "ann joined" or "ann, bob, cy and 7 others joined": the aliases named and how many joined.
struct Told {
  std::vector<std::string> named;
  std::size_t total = 0;
};
std::optional<Told> parseJoined(const std::string& line) {
  static const std::regex one(R"(^(j\d+) joined$)");
  static const std::regex some(R"(^(j\d+), (j\d+), (j\d+) and (\d+) others? joined$)");
  std::smatch m;
  if (std::regex_match(line, m, one)) return Told{{m[1]}, 1};
  if (std::regex_match(line, m, some)) return Told{{m[1], m[2], m[3]}, 3 + std::stoul(m[4])};
  return std::nullopt;
}

TEST(ServerCapacity, FortyJoiningAtOnceAreToldInACoalescedLineAndOneAloneAtOnce) {
  TempDir config;
  auto s = StartServer(kManyFromOneAddress, config.Path());
  auto obs = WsClient::Connect(s.port, false);
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->Upgrade(Target("obs", "dev")).status, 101);
  EXPECT_EQ(next(*obs), "you joined as obs; nobody else is here yet");
  std::this_thread::sleep_for(1500ms);  // obs's own join is in a window of its own

  std::vector<std::unique_ptr<WsClient>> joiners;
  for (int i = 0; i < 40; ++i) {
    joiners.push_back(WsClient::Connect(s.port, false));
    ASSERT_TRUE(joiners.back());
  }
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(joiners[static_cast<std::size_t>(i)]->SendUpgrade(
        Target("j" + std::to_string(i + 1), "dev")));
  for (auto& j : joiners) ASSERT_EQ(j->ReadAnswer().status, 101);

  std::set<std::string> seen;
  std::size_t total = 0, singles = 0, coalesced = 0;
  std::vector<std::string> lines;
  while (total < 40) {
    const std::string line = next(*obs, 5s);
    lines.push_back(line);
    const auto told = parseJoined(line);
    ASSERT_TRUE(told) << line;
    for (const auto& name : told->named) EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    total += told->total;
    (told->total == 1 ? singles : coalesced) += 1;
  }
  EXPECT_EQ(total, 40u);
  EXPECT_GE(coalesced, 1u);
  EXPECT_LE(singles, 10u * coalesced) << "at most ten one by one per second";
  EXPECT_EQ(lines.size(), singles + coalesced);

  // Long after, one alone is told at once, as ever.
  std::this_thread::sleep_for(2500ms);
  auto solo = WsClient::Connect(s.port, false);
  ASSERT_TRUE(solo);
  ASSERT_EQ(solo->Upgrade(Target("solo", "dev")).status, 101);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(next(*obs), "solo joined");
  // Collected, it would have waited for the end of its second.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 800ms);
}

}  // namespace
}  // namespace servertest
