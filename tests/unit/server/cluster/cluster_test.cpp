// The cluster's rules on a bus in memory: instances claiming the same alias, one that dies,
// one cut off and back, messages lost on the way in. Time and the order of everything are
// the test's: nothing here waits.
#include "server/cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <map>

#include "server/cluster/codec.hpp"
#include "server/cluster/memory_bus.hpp"

namespace server::cluster {
namespace {

using chat::Hub;
using chat::Member;
using config::Options;
using config::ParseOptions;

using namespace std::chrono_literals;
using Clock = MemoryNetwork::Clock;

constexpr std::string_view kTaken = "alias already in use in this room";

// A client as the hub sees it: the text of every frame it is sent.
class Sink : public Member {
 public:
  void Deliver(const wire::SharedFrame& frame) override {
    const auto& f = *frame;
    const std::size_t at = (f[1] & 0x7F) == 126 ? 4 : 2;
    lines.push_back(f.substr(at));
  }
  std::vector<std::string> lines;
};

struct Instance {
  Hub hub{32};
  Bus* bus = nullptr;  // owned by the cluster
  std::unique_ptr<Cluster> cluster;
  std::map<std::string, std::unique_ptr<Sink>> members;

  // What `alias` was sent since last asked.
  std::vector<std::string> heard(const std::string& alias) {
    return std::exchange(members.at(alias)->lines, {});
  }
};

// A client's way in, as the server takes it: the hub's check, the claim, the join.
struct Attempt {
  std::optional<int> status;  // 101 once in
  std::string why;
  std::unique_ptr<Sink> member = std::make_unique<Sink>();
};

class ClusterTest : public testing::Test {
 protected:
  explicit ClusterTest(MemoryNetwork::Settings settings = {})
      : settings_(settings), net_(std::make_unique<MemoryNetwork>(settings)) {}

  // Another network with other instances, for the next case of a table.
  void fresh() {
    instances_.clear();
    net_ = std::make_unique<MemoryNetwork>(settings_);
  }

  Instance& start() {
    auto in = std::make_unique<Instance>();
    auto bus = net_->Connect();
    in->bus = bus.get();
    in->cluster = std::make_unique<Cluster>(options_, in->hub, std::move(bus),
                                            [net = net_.get()] { return net->Now(); });
    instances_.push_back(std::move(in));
    net_->Run();
    return *instances_.back();
  }

  // Asks to join without running the network; `gone_before_answer`: the client leaves
  // before the claim comes back.
  std::shared_ptr<Attempt> ask(Instance& in, const std::string& alias,
                               const std::string& room = "dev", bool gone_before_answer = false) {
    auto a = std::make_shared<Attempt>();
    if (auto why = in.hub.Check(room, alias)) {
      a->status = 403;
      a->why = *why;
      return a;
    }
    in.cluster->Claim(room, alias, false, [&in, a, alias, room, gone_before_answer](auto refusal) {
      if (refusal) {
        a->status = refusal->status;
        a->why = refusal->reason;
        return false;
      }
      if (gone_before_answer) return false;
      if (auto why = in.hub.Join(a->member.get(), room, alias, false)) {
        a->status = 403;
        a->why = *why;
        return false;
      }
      in.cluster->Joined(room, alias, false);
      a->status = 101;
      return true;
    });
    return a;
  }
  void settle(Instance& in, const std::string& alias, Attempt& a) {
    if (a.status == 101) in.members[alias] = std::move(a.member);
  }
  int join(Instance& in, const std::string& alias, const std::string& room = "dev",
           std::string* why = nullptr) {
    auto a = ask(in, alias, room);
    net_->Run();
    settle(in, alias, *a);
    if (why != nullptr) *why = a->why;
    return a->status.value_or(0);
  }
  void leave(Instance& in, const std::string& alias, bool run = true) {
    const auto seat = in.hub.Leave(in.members.at(alias).get(), true);
    ASSERT_TRUE(seat);
    in.cluster->Left(*seat);
    in.members.erase(alias);
    if (run) net_->Run();
  }
  // Time passing a second at a time, every instance ticking as the server makes it.
  void pass(Clock::duration d) {
    for (auto left = d; left > Clock::duration::zero(); left -= 1s) {
      net_->Advance(1s);
      for (auto& in : instances_) in->cluster->Tick(net_->Now());
      net_->Run();
    }
  }

  MemoryNetwork::Settings settings_;
  std::unique_ptr<MemoryNetwork> net_;
  Options options_;
  // Destroyed before the network they are on.
  std::vector<std::unique_ptr<Instance>> instances_;
};

TEST_F(ClusterTest, MembersOfEveryInstanceMeetInTheirRoom) {
  auto& a = start();
  auto& b = start();
  ASSERT_EQ(join(a, "ann"), 101);
  ASSERT_EQ(join(b, "bob"), 101);
  ASSERT_EQ(join(b, "eve", "ops"), 101);
  EXPECT_EQ(b.heard("bob"), (std::vector<std::string>{"you joined as bob; also here \u2014 ann"}));
  EXPECT_EQ(a.heard("ann"),
            (std::vector<std::string>{"you joined as ann; nobody else is here yet", "bob joined"}));
  b.hub.Say(b.members.at("bob").get(), "hi");
  b.cluster->Said("dev", "bob", "hi");
  net_->Run();
  leave(b, "bob");
  EXPECT_EQ(a.heard("ann"), (std::vector<std::string>{"bob: hi", "bob left"}));
  EXPECT_EQ(b.heard("eve"),
            (std::vector<std::string>{"you joined as eve; nobody else is here yet"}));
}

TEST_F(ClusterTest, AnAliasIsHeldByOneInstanceAtATime) {
  struct Case {
    const char* what;
    std::string second_room;
    bool at_once;
    enum { kStays, kLeaves, kGoneBeforeAnswer } first;
    int second;
  };
  const std::vector<Case> cases = {
      {"one after the other", "dev", false, Case::kStays, 403},
      {"at the same moment", "dev", true, Case::kStays, 403},
      {"in another room", "ops", false, Case::kStays, 101},
      {"after the first left", "dev", false, Case::kLeaves, 101},
      {"after the first went away before its claim came back", "dev", false,
       Case::kGoneBeforeAnswer, 101},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto& a = start();
    auto& b = start();
    const std::string alias = "racer" + std::to_string(round++);
    auto first = ask(a, alias, "dev", c.first == Case::kGoneBeforeAnswer);
    if (!c.at_once) net_->Run();
    if (c.first == Case::kGoneBeforeAnswer) {
      EXPECT_FALSE(first->status) << c.what;
    } else if (!c.at_once) {
      EXPECT_EQ(first->status, 101) << c.what;
      settle(a, alias, *first);
    }
    if (c.first == Case::kLeaves) leave(a, alias);
    auto second = ask(b, alias, c.second_room);
    net_->Run();
    if (c.at_once) {
      EXPECT_EQ(first->status, 101) << c.what;
      settle(a, alias, *first);
    }
    settle(b, alias, *second);
    EXPECT_EQ(second->status, c.second) << c.what;
    if (c.second == 403) {
      EXPECT_EQ(second->why, kTaken) << c.what;
    }
  }
}

TEST_F(ClusterTest, ADeadInstancesMembersGoWithItsSilenceAndItsAliasesWithTheirClaims) {
  auto& a = start();
  auto& b = start();
  ASSERT_EQ(join(a, "ann"), 101);
  ASSERT_EQ(join(b, "bob"), 101);
  pass(7s);  // heartbeats and a refresh of ann's claim
  b.heard("bob");
  net_->Kill(*a.bus);
  std::optional<int> left_after, free_after;
  for (int s = 1; s <= 25 && !free_after; ++s) {
    pass(1s);
    for (const auto& line : b.heard("bob"))
      if (line == "ann left" && !left_after) left_after = s;
    if (join(b, "ann") == 101) free_after = s;
  }
  ASSERT_TRUE(left_after);
  ASSERT_TRUE(free_after);
  // Silent for 10 s: its members are gone; its claims expire 15 s after their last refresh,
  // which was at most 5 s before it died.
  EXPECT_GE(*left_after, 9);
  EXPECT_LE(*left_after, 12);
  EXPECT_GE(*free_after, *left_after);
  EXPECT_GE(*free_after, 10);
  EXPECT_LE(*free_after, 16);
}

TEST_F(ClusterTest, CutOffItRefusesNewcomersAndOnItsReturnEveryoneCatchesUp) {
  auto& a = start();
  auto& b = start();
  ASSERT_EQ(join(a, "ann"), 101);
  ASSERT_EQ(join(a, "amy"), 101);
  ASSERT_EQ(join(b, "bob"), 101);
  a.heard("ann");
  b.heard("bob");

  net_->Cut(*a.bus);
  net_->Run();
  EXPECT_TRUE(a.cluster->CutOff());
  std::string why;
  EXPECT_EQ(join(a, "newcomer", "dev", &why), 503);
  EXPECT_EQ(why, "cut off from the other chat servers; try again shortly");
  // Meanwhile each side changes without the other hearing of it.
  leave(a, "amy");
  ASSERT_EQ(join(b, "carl"), 101);
  pass(3s);
  EXPECT_EQ(a.heard("ann"), (std::vector<std::string>{"amy left"}));
  EXPECT_EQ(b.heard("bob"), (std::vector<std::string>{"carl joined"}));

  net_->Restore(*a.bus);
  pass(4s);
  EXPECT_FALSE(a.cluster->CutOff());
  EXPECT_EQ(a.heard("ann"), (std::vector<std::string>{"carl joined"}));
  EXPECT_EQ(b.heard("bob"), (std::vector<std::string>{"amy left"}));
  EXPECT_EQ(join(b, "amy"), 101) << "released once back, not only when its claim expires";
  EXPECT_EQ(join(b, "ann", "dev", &why), 403) << "ann's claim was kept through it";
  EXPECT_EQ(join(a, "newcomer"), 101);
}

// Cut off past its claims' expiry, an instance finds ann's alias taken by another: its own
// ann leaving must not free the other's claim, whether she leaves before the answer that
// the claim is lost came back or after.
TEST_F(ClusterTest, AClaimLostWhileCutOffIsNeverReleasedFromUnderItsNewHolder) {
  for (const bool before_answer : {true, false}) {
    auto& a = start();
    auto& b = start();
    ASSERT_EQ(join(a, "ann"), 101);
    ASSERT_EQ(join(b, "bob"), 101);
    net_->Cut(*a.bus);
    pass(20s);
    ASSERT_EQ(join(b, "ann"), 101) << "a's claim expired";
    net_->Restore(*a.bus);
    if (before_answer) {
      net_->Run(1);  // a hears it is back and asks to refresh its claims
      leave(a, "ann", false);
    } else {
      net_->Run();
      leave(a, "ann", false);
    }
    net_->Run();
    auto& c = start();
    EXPECT_EQ(join(c, "ann"), 403) << (before_answer ? "before" : "after") << " the answer";
    fresh();
  }
}

// A peer on NATS is held to what a client is: a room hears from other instances at most what
// their members there may say (--msg-burst at once, --msg-rate a second, each), at least as
// much as one member may.
TEST_F(ClusterTest, OtherInstancesMaySayInARoomWhatTheirMembersThereMay) {
  options_.msg_burst = 10;
  options_.msg_rate = 2;
  for (const std::size_t remote : {0u, 1u, 3u}) {
    auto& a = start();
    auto& b = start();
    ASSERT_EQ(join(a, "ann"), 101);
    for (std::size_t i = 0; i < remote; ++i) ASSERT_EQ(join(b, "b" + std::to_string(i)), 101);
    a.heard("ann");
    const std::size_t members = std::max<std::size_t>(remote, 1);
    auto flood = [&] {
      for (int i = 0; i < 100; ++i)
        net_->PublishRoom(Token("dev"), "M 0123456789abcdef\nmallory\n" + std::to_string(i));
      net_->Run();
      return a.heard("ann").size();
    };
    EXPECT_EQ(flood(), 10 * members) << remote << " members elsewhere";
    EXPECT_EQ(flood(), 0u) << remote << " members elsewhere";
    net_->Advance(1s);
    EXPECT_EQ(flood(), 2 * members) << remote << " members elsewhere";
    fresh();
  }
}

class ClusterLosingMessagesTest : public ClusterTest {
 protected:
  ClusterLosingMessagesTest() : ClusterTest(small()) {}
  static MemoryNetwork::Settings small() {
    MemoryNetwork::Settings s;
    s.inbox = {8, 1 << 20, 4, 1 << 20};
    return s;
  }
};

// A peer floods the room: the instance takes what its inbox holds and drops the rest. A
// leave lost among them is found out by asking every instance who is in the room.
TEST_F(ClusterLosingMessagesTest, NothingGrowsAndLostLeavesAreFoundOut) {
  struct Case {
    const char* what;
    std::vector<std::string> leaving;
  };
  const std::vector<Case> cases = {
      {"one of the other instance's members leaves", {"bea"}},
      {"the other instance's last members leave", {"bea", "bob"}},
  };
  for (const auto& c : cases) {
    auto& a = start();
    auto& b = start();
    ASSERT_EQ(join(a, "ann"), 101);
    ASSERT_EQ(join(b, "bob"), 101);
    ASSERT_EQ(join(b, "bea"), 101);
    pass(6s);
    a.heard("ann");
    for (int i = 0; i < 1000; ++i)
      net_->PublishRoom(Token("dev"), "M 0123456789abcdef\nmallory\n" + std::to_string(i));
    for (const auto& alias : c.leaving) leave(b, alias, false);
    net_->Run();
    const auto flood = a.heard("ann");
    EXPECT_EQ(flood.size(), 8u) << c.what << ": what the inbox holds, no more";
    EXPECT_EQ(flood.back(), "mallory: 7") << c.what;
    for (const auto& alias : c.leaving)
      EXPECT_EQ(a.hub.Check("dev", alias), kTaken) << c.what << ": the leave was lost";

    pass(5s);
    std::vector<std::string> want;
    for (const auto& alias : c.leaving) want.push_back(alias + " left");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(a.heard("ann"), want) << c.what;
    for (const auto& alias : c.leaving) EXPECT_EQ(a.hub.Check("dev", alias), std::nullopt);
    if (c.leaving.size() == 1) {
      EXPECT_EQ(a.hub.Check("dev", "bob"), kTaken) << "bob stays";
    }
    fresh();
  }
}

}  // namespace
}  // namespace server::cluster
