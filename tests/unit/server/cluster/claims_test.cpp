// The rules of claiming, releasing and refreshing aliases, against a bucket in memory with
// NATS's rules: revisions, delete markers, expiry, and calls that go unanswered.
#include "server/cluster/claims.hpp"

#include <gtest/gtest.h>

#include "server/cluster/memory_store.hpp"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryStore::Clock;

constexpr auto kTtl = 15s;
// A key is the room, a dot and the alias; listing a room relies on this form.
const std::string kKey = "dev.ann";

// The store together with the clock that drives it. Time passes only through advance(), so claims
// expire exactly when a test says so.
struct Bucket {
  MemoryStore store{kTtl};
  Clock::time_point now = Clock::time_point{} + 1h;
  Bucket() { store.SetNow(now); }
  void advance(Clock::duration d) { store.SetNow(now += d); }
  std::uint64_t put(const std::string& key, const std::string& value) {
    std::uint64_t rev = 0;
    // Create succeeds only on a key that holds nothing, so a setup that puts onto a live claim
    // fails the test. The revision returned is what a later Delete or Held needs.
    EXPECT_TRUE(store.Create(key, value, rev));
    return rev;
  }
  // What the key holds now: its value, "" when nothing.
  std::string holds(const std::string& key) {
    std::string value;
    std::uint64_t rev = 0;
    // A deleted key, an expired one and a store that does not answer all give "". Tests therefore
    // switch answering on again before they ask.
    return store.Get(key, value, rev) == Store::Found::kYes ? value : "";
  }
};

TEST(ClaimKey, TakesOnlyAKeyThatHoldsNothing) {
  struct Case {
    const char* what;
    std::function<void(Bucket&)> before;
    ClaimResult want;
  };
  // The two expiry rows mark the boundary: at exactly 15 s the claim is gone and the key can be
  // taken, at 14 s it still belongs to the other.
  const std::vector<Case> cases = {
      {"nobody holds it", [](Bucket&) {}, ClaimResult::kClaimed},
      {"another holds it", [](Bucket& b) { b.put(kKey, "other"); }, ClaimResult::kTaken},
      {"its holder released it", [](Bucket& b) { b.store.Delete(kKey, b.put(kKey, "other")); },
       ClaimResult::kClaimed},
      {"its holder's claim expired",
       [](Bucket& b) {
         b.put(kKey, "other");
         b.advance(kTtl);
       },
       ClaimResult::kClaimed},
      {"another's claim is about to expire",
       [](Bucket& b) {
         b.put(kKey, "other");
         b.advance(kTtl - 1s);
       },
       ClaimResult::kTaken},
      {"the bucket does not answer", [](Bucket& b) { b.store.answering = false; },
       ClaimResult::kFailed},
      {"taken, but the question who holds it goes unanswered",
       [](Bucket& b) {
         b.put(kKey, "other");
         // The store falls silent just when ClaimKey asks who holds the key, after its attempt to
         // create it was turned down. Without that answer the result must be a failure and not
         // "taken".
         b.store.meddle = [&b](std::string_view call) {
           if (call == "get") b.store.answering = false;
         };
       },
       ClaimResult::kFailed},
  };
  for (const auto& c : cases) {
    Bucket b;
    c.before(b);
    // With no room given, only the claim itself is tested; the next test covers the listing.
    const auto out = ClaimKey(b.store, kKey, "mine", std::nullopt);
    EXPECT_EQ(out.result, c.want) << c.what;
    b.store.answering = true;
    // The hook has to go as well, because the get inside holds() would set it off and silence the
    // store again.
    b.store.meddle = nullptr;
    if (c.want == ClaimResult::kClaimed) {
      EXPECT_EQ(b.holds(kKey), "mine") << c.what;
      EXPECT_NE(out.revision, 0u) << c.what;
    } else {
      // This covers failures too: a claim that was reported as failed must not have left our value
      // in the bucket.
      EXPECT_NE(b.holds(kKey), "mine") << c.what;
    }
  }
}

TEST(ClaimKey, ListsTheRoomsClaimsUnlessItFailed) {
  Bucket b;
  b.put("dev.bob", "b");
  b.put("dev.carl", "c");
  // Leaves a delete marker behind, which must not be listed as a claim.
  b.store.Delete("dev.dora", b.put("dev.dora", "d"));
  // This room and "de" below only resemble "dev". They would slip into the list if rooms were
  // compared by their first letters without the dot.
  b.put("devops.eve", "e");
  b.put("de.x", "x");
  auto out = ClaimKey(b.store, kKey, "mine", "dev");
  EXPECT_EQ(out.result, ClaimResult::kClaimed);
  // The list includes the claim just made, so a newcomer finds its own entry in it.
  EXPECT_EQ(out.room, (Store::Entries{{"dev.ann", "mine"}, {"dev.bob", "b"}, {"dev.carl", "c"}}));
  out = ClaimKey(b.store, "dev.bob", "mine", "dev");
  EXPECT_EQ(out.result, ClaimResult::kTaken);
  // These are ann, bob and carl; the refused claim added nothing.
  EXPECT_EQ(out.room.size(), 3u) << "the room is listed also for a refusal";
  b.store.answering = false;
  out = ClaimKey(b.store, "dev.zed", "mine", "dev");
  EXPECT_EQ(out.result, ClaimResult::kFailed);
  EXPECT_TRUE(out.room.empty());
}

TEST(ReleaseKey, DeletesOurClaimButNeverOneMadeSinceByAnother) {
  struct Case {
    const char* what;
    // Makes the claim and what happens to it before the release; the held claim.
    std::function<Held(Bucket&)> before;
    std::string after;  // what the key holds after the release
  };
  const std::vector<Case> cases = {
      {"still at its revision",
       [](Bucket& b) {
         return Held{kKey, "mine", b.put(kKey, "mine")};
       },
       ""},
      {"refreshed since, the answer not yet seen",
       [](Bucket& b) {
         // Held keeps the first revision while the update moves the bucket on to a later one. A
         // delete at the old revision is refused, so the release has to recognise its claim by the
         // value and delete it at the revision it reads.
         Held h{kKey, "mine", b.put(kKey, "mine")};
         std::uint64_t rev = 0;
         EXPECT_TRUE(b.store.Update(kKey, "mine", h.revision, rev));
         return h;
       },
       ""},
      {"expired, and nobody took it since",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         b.advance(kTtl);
         return h;
       },
       ""},
      {"expired, and another took it",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         b.advance(kTtl);
         // The key has a new owner at a new revision, so neither the revision nor the value in
         // Held matches any more.
         b.put(kKey, "other");
         return h;
       },
       "other"},
      {"released already, and another took it",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         EXPECT_TRUE(b.store.Delete(kKey, h.revision));
         b.put(kKey, "other");
         return h;
       },
       "other"},
      {"refreshed since, and taken by another between the read and the delete",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         std::uint64_t rev = 0;
         EXPECT_TRUE(b.store.Update(kKey, "mine", h.revision, rev));
         // The counter lives in the lambda, which is why it is mutable. The first delete fails on
         // the outdated revision and ReleaseKey reads the key; just before the second delete, our
         // claim expires and another takes the key. Only the revision given with that delete keeps
         // the other's claim alive.
         b.store.meddle = [&b, deletes = 0](std::string_view call) mutable {
           if (call != "delete" || ++deletes != 2) return;
           b.advance(kTtl);
           b.put(kKey, "other");
         };
         return h;
       },
       "other"},
      {"the bucket does not answer",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         // The release cannot get through, so the claim stays in the bucket.
         b.store.answering = false;
         return h;
       },
       "mine"},
  };
  for (const auto& c : cases) {
    Bucket b;
    const Held held = c.before(b);
    ReleaseKey(b.store, held);
    // Must come before holds(), which would otherwise return "" and make an unanswered release
    // look like a successful one.
    b.store.answering = true;
    EXPECT_EQ(b.holds(kKey), c.after) << c.what;
  }
}

TEST(RefreshKeys, KeepsOursTakesBackExpiredOnesAndGivesUpTakenOnes) {
  struct Case {
    const char* what;
    std::function<Held(Bucket&)> before;
    // What becomes of the held revision: a newer one when the claim is ours again, zero when
    // another has it, and the old one when nothing could be learnt.
    enum { kNewRevision, kZero, kUnchanged } revision;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"current",
       [](Bucket& b) {
         return Held{kKey, "mine", b.put(kKey, "mine")};
       },
       Case::kNewRevision, "mine"},
      {"expired",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         // The key is empty by now, so the refresh has to claim it anew rather than update it.
         b.advance(kTtl + 1s);
         return h;
       },
       Case::kNewRevision, "mine"},
      {"expired and taken by another",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         b.advance(kTtl);
         b.put(kKey, "other");
         return h;
       },
       Case::kZero, "other"},
      {"ours at a later revision (an update that went through late)",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         std::uint64_t rev = 0;
         // The bucket moves on while Held keeps the old revision, as if the answer to an earlier
         // update had been lost. The refresh must see that the value is still ours and not give
         // the claim up.
         b.store.Update(kKey, "mine", h.revision, rev);
         return h;
       },
       Case::kNewRevision, "mine"},
      {"the bucket does not answer",
       [](Bucket& b) {
         Held h{kKey, "mine", b.put(kKey, "mine")};
         b.store.answering = false;
         return h;
       },
       Case::kUnchanged, "mine"},
  };
  for (const auto& c : cases) {
    Bucket b;
    const Held before = c.before(b);
    // RefreshKeys changes the list in place, so `before` stays as the copy to compare with.
    std::vector<Held> held = {before};
    RefreshKeys(b.store, held);
    b.store.answering = true;
    switch (c.revision) {
      case Case::kNewRevision: {
        // A claim taken back after expiry also gets a higher revision than the old one, so one
        // comparison serves for all these rows.
        EXPECT_GT(held[0].revision, before.revision) << c.what;
        // The new revision is the one the bucket holds: the next refresh builds on it.
        std::string value;
        std::uint64_t rev = 0;
        b.store.Get(kKey, value, rev);
        EXPECT_EQ(held[0].revision, rev) << c.what;
        break;
      }
      case Case::kZero:
        // Zero marks a claim as lost. The key itself must still hold the other's value, which the
        // check after the switch confirms.
        EXPECT_EQ(held[0].revision, 0u) << c.what;
        break;
      case Case::kUnchanged:
        // Silence does not mean the claim is lost: the old revision is kept, so a later refresh
        // can still build on it.
        EXPECT_EQ(held[0].revision, before.revision) << c.what;
        break;
    }
    EXPECT_EQ(b.holds(kKey), c.after) << c.what;
  }
}

}  // namespace
}  // namespace server::cluster
