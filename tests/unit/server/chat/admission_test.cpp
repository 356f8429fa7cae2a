// The way into the rooms: each check in its order, and the answer of the other instances.
#include "server/chat/admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace server::chat {
namespace {

// Stands in for the claims shared with other instances. It records each claim and keeps its
// callback, so a test decides when the answer comes and what it says.
class FakeClaims : public Claims {
 public:
  bool CutOff() const override { return cut_off; }
  std::optional<std::string> CheckNames(const std::string& room,
                                        const std::string&) const override {
    // The limit here is ten characters: "dev" passes, and "a-long-room" with its eleven is
    // refused.
    if (room.size() > 10) return "room name is too long";
    return std::nullopt;
  }
  void Claim(const std::string& room, const std::string& alias, bool,
             std::function<bool(std::optional<wire::Refuse>)> done) override {
    claimed.push_back(room + "/" + alias);
    // The answer is kept and not given, which leaves the claim under way until the test calls
    // pending. A second Claim replaces the callback of the first.
    pending = std::move(done);
  }
  bool cut_off = false;
  std::vector<std::string> claimed;
  std::function<bool(std::optional<wire::Refuse>)> pending;
};

// Each call gets this same instant, so no result depends on real time passing.
const Clock::time_point t0{};

// Two fields are needed because an empty refusal alone could mean either "let in" or "not answered
// yet".
struct Outcome {
  bool answered = false;
  std::optional<wire::Refuse> refusal;
};

TEST(Admission, RefusesInTheOrderOfItsChecks) {
  struct Case {
    std::string name;
    bool full;  // the address's one place is taken
    bool closed;
    bool with_claims;
    bool cut_off;
    std::string room;
    std::string alias;
    int status;  // 0: may join (or claim under way)
    std::string text;
  };
  // A refused row also fails some of the checks that come after its own, which is what proves the
  // order. "Stopping" has a full address, a cut-off and an empty alias as well, yet gets the
  // shutdown text; the next row drops only the shutdown and gets 429, and the one after that gets
  // the cut-off. The second row shows that without claims an empty alias passes here.
  const std::vector<Case> cases = {
      {"open, alone", false, false, false, false, "dev", "ann", 0, ""},
      {"alone, the Hub checks at the join", false, false, false, false, "dev", "", 0, ""},
      {"stopping", true, true, true, true, "dev", "", 503, "server shutting down"},
      {"the address's places taken", true, false, true, true, "dev", "", 429,
       "too many connections from your address"},
      {"cut off", false, false, true, true, "dev", "", 503,
       "cut off from the other chat servers; try again shortly"},
      {"bad alias", false, false, true, false, "dev", "", 403, "alias is empty"},
      {"taken here", false, false, true, false, "dev", "bob", 403,
       "alias already in use in this room"},
      {"unnamable room", false, false, true, false, "a-long-room", "ann", 403,
       "room name is too long"},
      {"claim under way", false, false, true, false, "dev", "ann", 0, ""},
  };
  for (const auto& c : cases) {
    Hub hub(32);
    struct : Member {
      void Deliver(const wire::SharedFrame&) override {}
    } bob;
    // Seats the alias that the "taken here" row asks for.
    hub.Join(&bob, "dev", "bob", true);
    Admission admission(hub, 1, 60);
    if (c.full) {
      // Takes the one place of this address before claims are set and before Close, so eve is let
      // in at once and leaves no entry in claims.claimed.
      Guest earlier{"10.0.0.1"};
      admission.Ask(earlier, {"/ws", "eve", "dev", false}, t0, [](auto) { return true; });
      ASSERT_TRUE(earlier.placed);
    }
    FakeClaims claims;
    claims.cut_off = c.cut_off;
    if (c.with_claims) admission.SetClaims(&claims);
    if (c.closed) admission.Close();
    Outcome out;
    Guest guest{"10.0.0.1"};
    admission.Ask(guest, {"/ws", c.alias, c.room, false}, t0, [&](std::optional<wire::Refuse> r) {
      out.answered = true;
      out.refusal = std::move(r);
      return true;
    });
    if (c.status == 0) {
      EXPECT_EQ(out.refusal.has_value(), false) << c.name;
      // Without claims the answer comes inside Ask; with them it waits for the pending callback,
      // which this test leaves uncalled.
      EXPECT_EQ(out.answered, !c.with_claims) << c.name << ": with claims the answer waits";
      // The place is taken already while the claim is under way, not first when the answer
      // arrives.
      EXPECT_TRUE(guest.placed) << c.name;
      EXPECT_EQ(claims.claimed.size(), c.with_claims ? 1u : 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(out.refusal) << c.name;
    EXPECT_EQ(out.refusal->status, c.status) << c.name;
    EXPECT_EQ(out.refusal->text, c.text) << c.name;
    // A refusal must come before Claim is called, or the alias would be held elsewhere for a guest
    // who was turned away.
    EXPECT_TRUE(claims.claimed.empty()) << c.name << ": nothing claimed";
  }
}

TEST(Admission, PassesTheOtherInstancesAnswerOnAndTheirsBack) {
  Hub hub(32);
  Admission admission(hub, 4, 60);
  FakeClaims claims;
  admission.SetClaims(&claims);
  std::vector<std::string> seen;
  Guest guest{"10.0.0.1"};
  admission.Ask(guest, {"/ws", "ann", "dev", false}, t0, [&](std::optional<wire::Refuse> r) {
    seen.push_back(r ? r->text : "seated");
    return false;  // gone meanwhile
  });
  ASSERT_TRUE(claims.pending);
  // The callback's own result comes back through pending: the guest was told "seated" but returned
  // false, and the claimer learns that the seat is not used.
  EXPECT_FALSE(claims.pending(std::nullopt)) << "the claim is given back";
  // The guest asks again, and FakeClaims now holds the new callback in place of the answered one.
  admission.Ask(guest, {"/ws", "ann", "dev", false}, t0, [&](std::optional<wire::Refuse> r) {
    seen.push_back(r ? r->text : "seated");
    return r == std::nullopt;
  });
  // A refusal from the other instances reaches the guest with its text unchanged, and the result
  // is false again since nobody was seated.
  EXPECT_FALSE(claims.pending(wire::Refuse{403, "alias already in use in this room", {}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"seated", "alias already in use in this room"}));
}

TEST(Admission, RefusesUpgradesPastMaxConnsUntilAPlaceIsFreeAgain) {
  Hub hub(32);
  Admission admission(hub, 2, 60);
  admission.SetMaxConns(3);
  std::vector<Guest> guests{{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.3"}};
  std::vector<std::string> seen;
  auto ask = [&](Guest& g) {
    // The same alias serves for everyone: no claims are set and nobody joins the hub, so names are
    // not compared here.
    admission.Ask(g, {"/ws", "a", "dev", false}, t0, [&](std::optional<wire::Refuse> r) {
      seen.push_back(r ? std::to_string(r->status) + " " + r->text : "in");
      return true;
    });
  };
  for (Guest& g : guests) {
    ASSERT_TRUE(admission.Arrived(g, t0));
    ask(g);
  }
  // Five arrived, but the two refused ones are not counted.
  EXPECT_EQ(admission.Conns(), 3u);
  // The first to go frees its place; one refused for a full server held none.
  admission.Gone(guests[3]);
  admission.Gone(guests[0]);
  EXPECT_EQ(admission.Conns(), 2u);
  Guest late{"10.0.0.2"};
  ASSERT_TRUE(admission.Arrived(late, t0));
  ask(late);
  const std::string full = "503 server full; try again later";
  EXPECT_EQ(seen, (std::vector<std::string>{"in", "in", "in", full, full, "in"}))
      << "a full server is no fault of the address: 10.0.0.2 still has its second place";
}

}  // namespace
}  // namespace server::chat
