// Several murmurino-server instances sharing rooms through a real nats-server that each test
// starts for itself: the built binaries, real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "nats_process.hpp"
#include "server_process.hpp"
#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

constexpr int kClose = 0x8;

// An instance joined to `nats`, plain WebSocket, with limits out of the tests' way.
RunningServer instance(const NatsServer& nats, const TempDir& config,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--no-tls", "--nats",
                                   nats.Url(), "--msg-rate",
                                   "100000",   "--msg-burst",
                                   "100000",   "--max-joins-per-minute",
                                   "100000",   "--max-conns-per-addr",
                                   "1000"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = StartServer(args, config.Path());
  EXPECT_TRUE(s.process->WaitForOut("sharing rooms through NATS", 10s)) << s.process->Out();
  return s;
}

// Reads until `want` arrives; what came before it is skipped. False on time-out.
bool awaitLine(WsClient& c, const std::string& want, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const std::string got = Next(c, std::max(left, std::chrono::milliseconds(1)));
    if (got == want) return true;
    if (got == "<end>" || got.starts_with("<close")) return false;
  }
  return false;
}

int upgradeStatus(const RunningServer& s, std::string_view alias, std::string_view room,
                  std::string* body = nullptr) {
  auto c = WsClient::Connect(s.port, false);
  if (!c) return -1;
  const auto a = c->Upgrade(Target(alias, room));
  if (body != nullptr) *body = a.body;
  return a.status;
}

TEST(ClusterRooms, DeliversAcrossInstancesToTheRoomOnly) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config), c = instance(nats, config);

  auto alice = Join(a, "alice", "dev");
  EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
  auto bob = Join(b, "bob", "dev");
  EXPECT_EQ(Next(*bob), "you joined as bob; also here \u2014 alice");
  EXPECT_EQ(Next(*alice), "bob joined");
  auto carol = Join(c, "carol", "dev");
  EXPECT_EQ(Next(*carol), "you joined as carol; also here \u2014 alice, bob");
  EXPECT_EQ(Next(*alice), "carol joined");
  EXPECT_EQ(Next(*bob), "carol joined");
  auto pete = Join(c, "pete", "dev", true);  // pipe mode: joins quietly everywhere
  auto eve = Join(b, "eve", "ops");
  EXPECT_EQ(Next(*eve), "you joined as eve; nobody else is here yet");
  auto dan = Join(a, "dan", "dev.ops");  // a dot must not lead into another room

  alice->SendText("hello from A");
  for (auto* m : {bob.get(), carol.get(), pete.get()}) EXPECT_EQ(Next(*m), "alice: hello from A");
  pete->SendText("line 1\nline 2");
  for (auto* m : {alice.get(), bob.get(), carol.get()}) EXPECT_EQ(Next(*m), "pete: line 1\nline 2");
  bob->SendText("\xff bytes \xe2\x82");  // made valid UTF-8 on the way, as on one instance
  for (auto* m : {alice.get(), carol.get(), pete.get()})
    EXPECT_EQ(Next(*m), "bob: \uFFFD bytes \uFFFD");

  bob->SendClose(1000);
  EXPECT_EQ(Next(*bob), "<close 1000>");
  EXPECT_EQ(Next(*alice), "bob left");
  EXPECT_EQ(Next(*carol), "bob left");
  EXPECT_EQ(Next(*pete), "bob left");
  pete->SendClose(1000);
  EXPECT_EQ(Next(*pete), "<close 1000>");
  carol->SendText("still here");
  EXPECT_EQ(Next(*alice), "carol: still here") << "pete left quietly";
  EXPECT_EQ(Next(*eve, 500ms), "<time-out>") << "another room hears nothing";
  EXPECT_EQ(Next(*dan, 10ms), "you joined as dan; nobody else is here yet");
  EXPECT_EQ(Next(*dan, 500ms), "<time-out>");
}

// Room names that would be wildcards, separators or odd bytes in a NATS subject each stay a
// room of their own.
TEST(ClusterRooms, RoomNamesNeverAddressAnotherRoomsSubject) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  const std::vector<std::string> rooms = {
      "x", "x.y", "*", ">", "x.*", "x.>", "x y", "x\ty", "=2E", "x=", "\u00e9t\u00e9", "", "x.y.z"};
  std::vector<std::unique_ptr<WsClient>> listeners, speakers;
  for (const auto& room : rooms) {
    listeners.push_back(Join(b, "listener", room, true));
    speakers.push_back(Join(a, "speaker", room, true));
  }
  for (std::size_t i = 0; i < rooms.size(); ++i) speakers[i]->SendText("to " + std::to_string(i));
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    EXPECT_EQ(Next(*listeners[i]), "speaker: to " + std::to_string(i)) << "room " << rooms[i];
    EXPECT_EQ(Next(*listeners[i], 300ms), "<time-out>") << "room " << rooms[i];
  }
}

TEST(ClusterOrder, TwentySendersOfFiveHundredMessagesArriveCompleteAndInOrder) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  constexpr int kSenders = 20, kMessages = 500;
  // A quiet reader on each instance; the senders alternate between them.
  auto reader_a = Join(a, "reader-a", "load", true);
  auto reader_b = Join(b, "reader-b", "load", true);
  std::vector<std::unique_ptr<WsClient>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(Join(i % 2 == 0 ? a : b, "s" + std::to_string(i), "load", true));

  std::barrier start(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kMessages; ++k)
        senders[static_cast<std::size_t>(i)]->SendText(std::to_string(k));
    });
  auto check = [&](WsClient& reader, std::string& failure) {
    std::vector<int> seen(kSenders, 0);
    for (int got = 0; got < kSenders * kMessages; ++got) {
      const std::string m = Next(reader, 30s);
      const auto colon = m.find(": ");
      if (m.size() < 2 || m[0] != 's' || colon == std::string::npos) {
        failure = "after " + std::to_string(got) + " messages: " + m;
        return;
      }
      const int sender = std::stoi(m.substr(1, colon - 1));
      const int k = std::stoi(m.substr(colon + 2));
      if (k != seen[static_cast<std::size_t>(sender)]++) {
        failure = "s" + std::to_string(sender) + " sent " + std::to_string(k) + " after " +
                  std::to_string(seen[static_cast<std::size_t>(sender)] - 2);
        return;
      }
    }
  };
  std::string failure_a, failure_b;
  std::thread read_a([&] { check(*reader_a, failure_a); });
  check(*reader_b, failure_b);
  read_a.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failure_a, "");
  EXPECT_EQ(failure_b, "");
}

TEST(ClusterAliases, ADuplicateOnAnotherInstanceIsRefusedAlsoAtTheSameMoment) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  auto alice = Join(a, "alice", "dev");
  std::string body;
  EXPECT_EQ(upgradeStatus(b, "alice", "dev", &body), 403);
  EXPECT_EQ(body, "alias already in use in this room\n");
  EXPECT_EQ(upgradeStatus(b, "alice", "elsewhere"), 101) << "the same alias in another room";

  // Both at once, again and again: exactly one of the two gets in.
  for (int round = 0; round < 40; ++round) {
    const std::string alias = "racer" + std::to_string(round);
    std::array<std::unique_ptr<WsClient>, 2> clients = {WsClient::Connect(a.port, false),
                                                        WsClient::Connect(b.port, false)};
    std::array<HttpAnswer, 2> answers;
    std::barrier go(2);
    std::thread other([&] {
      go.arrive_and_wait();
      answers[1] = clients[1]->Upgrade(Target(alias, "race"));
    });
    go.arrive_and_wait();
    answers[0] = clients[0]->Upgrade(Target(alias, "race"));
    other.join();
    const int wins = (answers[0].status == 101) + (answers[1].status == 101);
    ASSERT_EQ(wins, 1) << "round " << round << ": " << answers[0].status << " and "
                       << answers[1].status;
    const auto& loser = answers[0].status == 101 ? answers[1] : answers[0];
    ASSERT_EQ(loser.status, 403) << loser.body;
    EXPECT_EQ(loser.body, "alias already in use in this room\n");
  }

  // Released at once when its holder leaves: the other instance takes it straight away.
  alice->SendClose(1000);
  EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
  EXPECT_EQ(Next(*alice), "<close 1000>");
  int status = 0;
  for (int i = 0; i < 30 && status != 101; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    status = upgradeStatus(b, "alice", "dev");
  }
  EXPECT_EQ(status, 101);
}

TEST(ClusterAliases, StoppingAnInstanceReleasesItsAliasesAtOnce) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  auto alice = Join(a, "alice", "dev");
  EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
  auto bob = Join(b, "bob", "dev");
  EXPECT_EQ(Next(*bob), "you joined as bob; also here \u2014 alice");
  EXPECT_EQ(Next(*alice), "bob joined");
  const auto stopped = std::chrono::steady_clock::now();
  b.process->Signal(SIGTERM);
  const auto f = bob->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->CloseCode(), 1001);
  bob->SendClose(1001);
  EXPECT_EQ(b.process->Wait(20s), 0) << b.process->Err();
  EXPECT_EQ(Next(*alice), "bob left");
  // Well before a silent instance would be given up (10 s) or its claims expire (15 s).
  EXPECT_EQ(upgradeStatus(a, "bob", "dev"), 101);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
  alice->SendText("carry on");
  auto carl = Join(a, "carl", "dev");
  EXPECT_EQ(Next(*carl), "you joined as carl; also here \u2014 alice");
}

// The slow one: a dead instance is noticed only by its silence.
TEST(ClusterFaults, AKilledInstancesMembersLeaveAndItsAliasesFreeWithin30Seconds) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config), c = instance(nats, config);
  auto alice = Join(a, "alice", "dev");
  auto bob = Join(b, "bob", "dev");
  auto pipe = Join(b, "bot", "dev", true);
  auto carol = Join(c, "carol", "dev");
  EXPECT_EQ(Next(*alice), "you joined as alice; nobody else is here yet");
  EXPECT_EQ(Next(*alice), "bob joined");
  EXPECT_EQ(Next(*alice), "carol joined");
  EXPECT_EQ(Next(*carol), "you joined as carol; also here \u2014 alice, bob, bot");

  const auto killed = std::chrono::steady_clock::now();
  b.process->Signal(SIGKILL);
  EXPECT_EQ(Next(*alice, 30s), "bob left") << "the quiet bot leaves quietly";
  EXPECT_EQ(Next(*carol, 30s), "bob left");
  int status = 0;
  while (status != 101 && std::chrono::steady_clock::now() - killed < 30s) {
    std::this_thread::sleep_for(250ms);
    status = upgradeStatus(a, "bob", "dev");
    if (status == 101) status = upgradeStatus(c, "bot", "dev");
  }
  EXPECT_EQ(status, 101);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  alice->SendText("still on");
  EXPECT_TRUE(awaitLine(*carol, "alice: still on", 10s));
}

// A room whose only member here comes and goes is followed and left again each time, while
// NATS keeps delivering to it. The client library must never be left holding a subscription
// that was freed under it.
TEST(ClusterFaults, ARoomFollowedAndLeftAgainAndAgainUnderAFloodLeavesTheInstanceWhole) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config);
  const NatsFlood flood(nats.Port(), "murmurino.room.dev", "not an event");
  int followed = 0;
  // A sanitizer's build takes many times longer per join: it does what it can in the time.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 150 && std::chrono::steady_clock::now() < until; ++i) {
    auto c = WsClient::Connect(a.port, false);
    ASSERT_TRUE(c) << "join " << i << "\n" << a.process->Err();
    const auto answer = c->Upgrade(Target("a" + std::to_string(i), "dev"));
    // Under a sanitizer the flood can delay the alias claim's answer past its time: a refusal
    // is still an answer. No answer is a dead instance.
    ASSERT_NE(answer.status, 0) << "join " << i << "\n" << a.process->Err();
    if (answer.status != 101) continue;
    ++followed;
    // Once the server answered the close, the member has left and the room is unfollowed.
    c->SendClose(1000);
    for (std::string l = Next(*c); !l.starts_with("<"); l = Next(*c)) {
    }
  }
  EXPECT_GT(followed, 0);
  EXPECT_GT(flood.Sent(), 0u);
  EXPECT_GT(upgradeStatus(a, "last", "dev"), 0) << a.process->Err();
}

TEST(ClusterFaults, RecoversFromALostNatsAndRefusesNewClientsMeanwhile) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config), b = instance(nats, config);
  auto alice = Join(a, "alice", "dev", true);
  auto ann = Join(a, "ann", "dev", true);
  auto bob = Join(b, "bob", "dev", true);
  alice->SendText("before");
  EXPECT_EQ(Next(*bob), "alice: before");
  EXPECT_EQ(Next(*ann), "alice: before");

  nats.Stop();
  for (auto* s : {&a, &b})
    EXPECT_TRUE(s->process->WaitForErr(
        "lost the connection to NATS at 127.0.0.1:" + std::to_string(nats.Port()), 20s))
        << s->process->Err();
  std::string body;
  EXPECT_EQ(upgradeStatus(a, "newcomer", "dev", &body), 503);
  EXPECT_EQ(body, "cut off from the other chat servers; try again shortly\n");
  alice->SendText("among ourselves");
  EXPECT_EQ(Next(*ann), "alice: among ourselves") << "members of one instance still talk";

  nats.Start();
  for (auto* s : {&a, &b})
    EXPECT_TRUE(s->process->WaitForErr("reconnected to NATS", 30s)) << s->process->Err();
  // JetStream may need a moment after a restart before the bucket answers again.
  int status = 0;
  for (int i = 0; i < 100 && status != 101; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    status = upgradeStatus(b, "newcomer" + std::to_string(i), "dev");
  }
  EXPECT_EQ(status, 101);
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    alice->SendText("after " + std::to_string(i));
    heard = awaitLine(*bob, "alice: after " + std::to_string(i), 1s);
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(upgradeStatus(b, "ann", "dev"), 403) << "ann's claim was kept through it";
  // One line for the loss and one for the recovery (the history store has lines of its own).
  for (auto* s : {&a, &b}) {
    const std::string err = PlainErr(s->process->Err());
    std::istringstream lines(err);
    int cluster_lines = 0;
    for (std::string l; std::getline(lines, l);)
      if (l.find(": history: ") == std::string::npos) ++cluster_lines;
    EXPECT_EQ(cluster_lines, 2) << err;
  }
}

TEST(ClusterFaults, StartFailsWithOneLineNamingNatsWithoutItsPassword) {
  TempDir config;
  // A port nothing listens on: that of a nats-server just stopped.
  int closed_port = 0;
  {
    NatsServer gone;
    closed_port = gone.Port();
  }
  NatsServer guarded({"--user", "murmur", "--pass", "right-secret"});
  NatsServer no_jetstream({}, false);
  struct Case {
    std::string url;
    std::string address;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"nats://murmur:wrong-secret@127.0.0.1:" + std::to_string(closed_port),
       "127.0.0.1:" + std::to_string(closed_port), "connect"},
      {"nats://murmur:wrong-secret@127.0.0.1:" + std::to_string(guarded.Port()),
       "127.0.0.1:" + std::to_string(guarded.Port()), "connect"},
      {no_jetstream.Url(), "127.0.0.1:" + std::to_string(no_jetstream.Port()), "JetStream"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RunToEnd({ServerPath(),
                                          {"--no-tls", "--listen", "127.0.0.1:0", "--nats", c.url},
                                          {{"XDG_CONFIG_HOME", config.Path()}}});
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("murmurino-server: cannot connect to NATS at " + c.address))
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << "never listened";
  }
  // The right password gets in.
  auto ok = StartServer({"--no-tls", "--nats",
                         "nats://murmur:right-secret@127.0.0.1:" + std::to_string(guarded.Port())},
                        config.Path());
  EXPECT_TRUE(ok.process->WaitForOut("sharing rooms through NATS at 127.0.0.1:", 10s));
  EXPECT_EQ(ok.process->Out().find("secret"), std::string::npos);
}

TEST(ClusterLimits, TheMessageLimitHoldsBeforeAnythingIsPublished) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config, {"--max-message", "1000"});
  auto b = instance(nats, config);
  // NATS carries 1 MiB by default: the default limit is lowered to fit, and said so.
  EXPECT_NE(b.process->Out().find("messages limited to"), std::string::npos) << b.process->Out();
  EXPECT_EQ(a.process->Out().find("messages limited to"), std::string::npos);
  auto sender = Join(a, "sender", "dev", true);
  auto far = Join(b, "far", "dev", true);
  sender->SendText(std::string(1000, 'x'));
  EXPECT_EQ(Next(*far), "sender: " + std::string(1000, 'x'));
  sender->SendText(std::string(1001, 'y'));
  EXPECT_EQ(Next(*sender), "<close 1009>");
  EXPECT_EQ(Next(*far, 500ms), "<time-out>") << "nothing of it crossed";
}

// What arrives through NATS is checked as what a client sends: nothing malformed reaches a
// member or harms the instance.
TEST(ClusterSecurity, DropsMalformedOrOversizedEventsFromNats) {
  NatsServer nats;
  TempDir config;
  auto a = instance(nats, config, {"--max-message", "1000"});
  auto alice = Join(a, "alice", "dev", true);
  const std::string subject = "murmurino.room.dev";
  const std::string id = "0123456789abcdef";
  const std::vector<std::string> hostile = {
      "",
      "garbage",
      std::string(5000, '\xff'),
      "M " + id + "\nmallory: fake\nhi",
      "M " + id + "\n" + std::string(100, 'm') + "\nhi",
      "M " + id + "\nmallory\n" + std::string(1001, 'x'),
      "J " + id + "\nmal\nlory\nx",
      "R " + id + "\nv\x1b[2Jx\n",
      "M NOTANINSTANCE!!\nmallory\nhi",
  };
  for (const auto& payload : hostile) ASSERT_TRUE(NatsPublish(nats.Port(), subject, payload));
  // Wildcards published by a peer reach no room subscription of ours by name alone.
  NatsPublish(nats.Port(), "murmurino.room.*", "M " + id + "\nmallory\nwild");
  ASSERT_TRUE(NatsPublish(nats.Port(), "murmurino.room.dev", "M " + id + "\nmallory\n\xffok"));
  EXPECT_EQ(Next(*alice), "mallory: \uFFFDok") << "the first well-formed event";
  EXPECT_EQ(Next(*alice, 300ms), "<time-out>");
  EXPECT_EQ(upgradeStatus(a, "bob", "dev"), 101) << "still serving";
  // Said once, not once per message.
  const std::string err = PlainErr(a.process->Err());
  EXPECT_NE(err.find("dropped a malformed message from NATS (1 so far)"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace servertest
