#include "server/history/replay_merge.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "io_loop.hpp"
#include "server/history/memory_store.hpp"

namespace {

using namespace historytest;
using server::history::Limits;
using server::history::MemoryStore;
using Merge = server::history::ReplayMerge<std::string>;

constexpr std::uint64_t kHere = 0xB0;   // this instance's origin
constexpr std::uint64_t kThere = 0xA0;  // another instance's

// What the newcomer is sent: "R:" for lines the merge made (notices, replayed lines), "L:" for
// live frames passed through.
void render(std::vector<Merge::Out> outs, std::vector<std::string>& into) {
  for (auto& o : outs)
    into.push_back(o.index() == 0 ? "R:" + std::get<0>(o) : "L:" + std::get<1>(o));
}

std::vector<std::string> render(std::vector<Merge::Out> outs) {
  std::vector<std::string> into;
  render(std::move(outs), into);
  return into;
}

ReplayResult replay(std::vector<Record> records) {
  return ReplayResult{true, std::move(records), 0};
}

MessageId here(std::uint64_t serial) {
  return {kHere, serial};
}

TEST(ReplayMerge, ReplayThenWhatWasHeldMeanwhile) {
  Merge m(kHere, 1 << 20);
  EXPECT_TRUE(render(m.Live(here(3), "bob: live 3", 11)).empty());
  EXPECT_TRUE(render(m.Live(std::nullopt, "* cy joined", 11)).empty());
  EXPECT_TRUE(m.Waiting());
  const auto out = render(m.Replayed(
      replay({Rec("r", "ann: one", 1, kT0, kHere), Rec("r", "bob: two", 2, kT0 + 60000, kHere)})));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "R:── 2 earlier messages, from 2024-03-01 12:00 UTC ──",
                     "R:ann: one",
                     "R:bob: two",
                     "R:── end of earlier messages ──",
                     "L:bob: live 3",
                     "L:* cy joined",
                 }));
  EXPECT_TRUE(m.Done());
  EXPECT_EQ(render(m.Live(here(4), "bob: live 4", 11)),
            (std::vector<std::string>{"L:bob: live 4"}));
}

TEST(ReplayMerge, AMessageBothReplayedAndLiveIsShownLiveOnly) {
  Merge m(kHere, 1 << 20);
  m.Live(here(2), "bob: two", 8);
  m.Live(here(3), "bob: three", 10);
  // The store wrote 2 before it read: it is in both. The header counts only the earlier one
  // and gives its time.
  const auto out = render(m.Replayed(
      replay({Rec("r", "ann: one", 1, kT0 - 120000, kHere), Rec("r", "bob: two", 2, kT0, kHere)})));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "R:── 1 earlier message, from 2024-03-01 11:58 UTC ──",
                     "R:ann: one",
                     "R:── end of earlier messages ──",
                     "L:bob: two",
                     "L:bob: three",
                 }));
}

TEST(ReplayMerge, NothingEarlierMeansNoNotices) {
  for (const bool all_live : {false, true}) {
    Merge m(kHere, 1 << 20);
    m.Live(here(1), "bob: one", 8);
    std::vector<Record> kept;
    if (all_live) kept.push_back(Rec("r", "bob: one", 1, kT0, kHere));
    EXPECT_EQ(render(m.Replayed(replay(kept))), (std::vector<std::string>{"L:bob: one"}));
    EXPECT_TRUE(m.Done());
  }
}

TEST(ReplayMerge, UnavailableLateOrTooMuchHeld) {
  {
    Merge m(kHere, 1 << 20);
    m.Live(here(1), "bob: one", 8);
    EXPECT_EQ(render(m.Replayed(ReplayResult{false, {}, 0})),
              (std::vector<std::string>{"R:── earlier messages unavailable ──", "L:bob: one"}));
    EXPECT_TRUE(m.Done());
  }
  {
    // No answer in time; the late one changes nothing.
    Merge m(kHere, 1 << 20);
    m.Live(here(2), "bob: two", 8);
    EXPECT_EQ(render(m.GiveUp()),
              (std::vector<std::string>{"R:── earlier messages unavailable ──", "L:bob: two"}));
    EXPECT_TRUE(render(m.Replayed(replay({Rec("r", "ann: one", 1, kT0, kHere)}))).empty());
    EXPECT_TRUE(render(m.GiveUp()).empty());
    EXPECT_EQ(render(m.Live(here(3), "bob: three", 10)),
              (std::vector<std::string>{"L:bob: three"}));
  }
  {
    // A flood while the store is slow: holding more than allowed gives up at once.
    Merge m(kHere, 20);
    EXPECT_TRUE(render(m.Live(here(1), "bob: one", 8)).empty());
    EXPECT_TRUE(render(m.Live(here(2), "bob: two", 8)).empty());
    EXPECT_EQ(render(m.Live(here(3), "bob: three", 10)),
              (std::vector<std::string>{"R:── earlier messages unavailable ──", "L:bob: one",
                                        "L:bob: two", "L:bob: three"}));
    EXPECT_FALSE(m.Waiting());
  }
}

TEST(ReplayMerge, AnotherInstancesReplayedMessageArrivingLateIsDropped) {
  Merge m(kHere, 1 << 20);
  m.Live(MessageId{kThere, 7}, "ann: seven", 10);
  // Stored by the other instance, read here, and still on its way as a live message.
  const auto out = render(m.Replayed(replay({
      Rec("r", "ann: five", 5, kT0, kThere),
      Rec("r", "ann: eight", 8, kT0, kThere),
      Rec("r", "bob: mine", 1, kT0, kHere),
  })));
  // Eight was said after seven, which came live: it comes live too, after it.
  EXPECT_EQ(out, (std::vector<std::string>{
                     "R:── 2 earlier messages, from 2024-03-01 12:00 UTC ──",
                     "R:ann: five",
                     "R:bob: mine",
                     "R:── end of earlier messages ──",
                     "L:ann: seven",
                 }));
  EXPECT_FALSE(m.Done());
  EXPECT_TRUE(render(m.Live(MessageId{kThere, 4}, "ann: four", 9)).empty())
      << "older than the replayed five: said before the join, outside what the room kept";
  EXPECT_EQ(render(m.Live(MessageId{kThere, 8}, "ann: eight", 10)),
            (std::vector<std::string>{"L:ann: eight"}));
  EXPECT_TRUE(m.Done()) << "five came before eight: it cannot come any more";
  EXPECT_EQ(render(m.Live(MessageId{kThere, 9}, "ann: nine", 9)),
            (std::vector<std::string>{"L:ann: nine"}));

  // A later message of that instance also ends the wait for the replayed ones before it.
  Merge n(kHere, 1 << 20);
  n.Replayed(replay({Rec("r", "ann: five", 5, kT0, kThere), Rec("r", "cy: two", 2, kT0, 0xC0)}));
  EXPECT_EQ(render(n.Live(MessageId{kThere, 6}, "ann: six", 8)),
            (std::vector<std::string>{"L:ann: six"}));
  EXPECT_FALSE(n.Done()) << "cy's instance has said nothing since";
  EXPECT_EQ(render(n.Live(std::nullopt, "* dee joined", 12)),
            (std::vector<std::string>{"L:* dee joined"}));
  EXPECT_TRUE(render(n.Live(MessageId{0xC0, 2}, "cy: two", 7)).empty());
  EXPECT_TRUE(n.Done());
}

// The messages among what the newcomer was sent, framing checked and stripped.
std::vector<std::string> messages(const std::vector<std::string>& sent, std::size_t* earlier) {
  std::vector<std::string> out;
  std::size_t i = 0;
  *earlier = 0;
  if (!sent.empty() && sent[0].starts_with("R:── ")) {
    EXPECT_NE(sent[0].find(" earlier message"), std::string::npos) << sent[0];
    *earlier = std::stoul(sent[0].substr(std::string("R:── ").size()));
    for (i = 1; i <= *earlier; ++i) {
      EXPECT_TRUE(i < sent.size() && sent[i].starts_with("R:")) << "replayed line " << i;
      if (i < sent.size()) out.push_back(sent[i].substr(2));
    }
    EXPECT_TRUE(i < sent.size() && sent[i] == "R:── end of earlier messages ──");
    ++i;
  }
  for (; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].starts_with("L:")) << sent[i];
    if (!sent[i].starts_with("L:* ")) out.push_back(sent[i].substr(2));
  }
  return out;
}

// One instance: a member floods the room while another joins, the server batching appends and
// the store answering whenever it likes. Whatever the interleaving, the newcomer reads the
// room's messages as one unbroken run to the last one said, everything said since the join
// among them, none twice, and earlier ones only up to the per-room count.
TEST(ReplayMerge, OnOneInstanceEveryMessageOnceInOrder) {
  for (unsigned seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::deque<std::function<void()>> posted;
    Limits limits;
    limits.per_room = std::vector<std::size_t>{1, 3, 10, 1000}[rng() % 4];
    MemoryStore store(limits,
                      {.post = [&](std::function<void()> f) { posted.push_back(std::move(f)); },
                       .log = {},
                       .now = [] { return At(kT0); }});
    std::vector<std::string> said;
    std::vector<Record> pending;  // delivered, not yet handed to the store
    std::optional<Merge> merge;
    std::vector<std::string> sent;
    std::size_t joined_at = 0;
    std::size_t notices = 0;
    const int join_step = static_cast<int>(rng() % 150);
    for (int step = 0; step < 200 || !posted.empty(); ++step) {
      if (step == join_step) {
        merge.emplace(kHere, 1 << 20);
        joined_at = said.size();
        store.Append(std::move(pending));
        pending.clear();
        store.Replay("r", [&](ReplayResult r) { render(merge->Replayed(std::move(r)), sent); });
        continue;
      }
      switch (step < 200 ? rng() % 5 : 4) {
        case 0:
        case 1: {
          said.push_back("ann: " + std::to_string(said.size() + 1));
          pending.push_back(Rec("r", said.back(), said.size(), kT0, kHere));
          if (merge) render(merge->Live(here(said.size()), said.back(), said.back().size()), sent);
          break;
        }
        case 2:
          if (merge) {
            ++notices;
            render(merge->Live(std::nullopt, "* guest" + std::to_string(notices) + " joined", 20),
                   sent);
          }
          break;
        case 3:
          store.Append(std::move(pending));
          pending.clear();
          break;
        case 4:
          if (!posted.empty()) {
            auto f = std::move(posted.front());
            posted.pop_front();
            f();
          }
          break;
      }
    }
    ASSERT_TRUE(merge && !merge->Waiting());
    EXPECT_TRUE(merge->Done());
    std::size_t earlier = 0;
    const auto got = messages(sent, &earlier);
    const std::size_t first = said.size() - got.size();
    ASSERT_LE(first, joined_at) << "something said after the join is missing";
    EXPECT_EQ(got, std::vector<std::string>(said.begin() + static_cast<std::ptrdiff_t>(first),
                                            said.end()));
    EXPECT_LE(joined_at - first, limits.per_room);
    EXPECT_EQ(earlier, joined_at - first)
        << "replayed lines are exactly those said before the join";
    std::size_t seen_notices = 0;
    for (const auto& s : sent) seen_notices += s.starts_with("L:* guest");
    EXPECT_EQ(seen_notices, notices);
  }
}

// Two instances sharing one store, as through JetStream: an instance relays a message to the
// other only once the store has it, and the newcomer's instance reads the store after the join.
// Messages cross in any order and the answer comes whenever; every message of either instance
// reaches the newcomer exactly once, unless it had been stored before the read and was beyond
// the per-room count.
TEST(ReplayMerge, AcrossInstancesEveryMessageOnce) {
  struct Work {
    std::optional<Record> record;  // to store
    bool replay = false;
  };
  for (unsigned seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::size_t per_room = std::vector<std::size_t>{2, 5, 1000}[rng() % 3];
    std::vector<Record> stored;                  // the shared store, in order
    std::deque<Work> worker[2];                  // each instance's store thread: 0 = A, 1 = B
    std::deque<Record> relay_to_b;               // A's messages on their way to B
    std::deque<std::function<void()>> posted_b;  // B's I/O thread
    std::map<MessageId, std::string> all;        // every message said
    std::set<MessageId> stored_at_read;
    std::set<MessageId> replayed_window;
    std::optional<Merge> merge;
    std::vector<std::string> sent;
    std::uint64_t serial[2] = {0, 0};
    const int join_step = static_cast<int>(rng() % 120);
    const auto say = [&](int at) {
      const std::uint64_t origin = at == 0 ? kThere : kHere;
      const MessageId id{origin, ++serial[at]};
      const std::string line = (at == 0 ? "ann: " : "bob: ") + std::to_string(id.serial);
      all.emplace(id, line);
      // B's own message reaches its room (the newcomer) at once.
      if (at == 1 && merge) render(merge->Live(id, line, line.size()), sent);
      worker[at].push_back(Work{Rec("r", line, id.serial, kT0, origin), false});
    };
    const auto work = [&](int at) {
      if (worker[at].empty()) return;
      Work w = std::move(worker[at].front());
      worker[at].pop_front();
      if (w.record) {
        stored.push_back(*w.record);
        if (at == 0) relay_to_b.push_back(*w.record);  // relayed once stored
        return;
      }
      std::vector<Record> window(stored.size() > per_room
                                     ? stored.end() - static_cast<std::ptrdiff_t>(per_room)
                                     : stored.begin(),
                                 stored.end());
      for (const auto& r : stored) stored_at_read.insert(r.id);
      for (const auto& r : window) replayed_window.insert(r.id);
      posted_b.push_back([&, window = std::move(window)]() mutable {
        render(merge->Replayed(replay(std::move(window))), sent);
      });
    };
    for (int step = 0; step < 200 || !worker[0].empty() || !worker[1].empty() ||
                       !relay_to_b.empty() || !posted_b.empty();
         ++step) {
      if (step == join_step) {
        // Seated (and subscribed) first, then the replay is queued behind B's appends.
        merge.emplace(kHere, 1 << 20);
        worker[1].push_back(Work{std::nullopt, true});
        continue;
      }
      switch (step < 200 ? rng() % 7 : 2 + rng() % 5) {
        case 0:
          say(0);
          break;
        case 1:
          say(1);
          break;
        case 2:
          work(0);
          break;
        case 3:
          work(1);
          break;
        case 4:
        case 5:
          if (!relay_to_b.empty()) {
            const Record r = std::move(relay_to_b.front());
            relay_to_b.pop_front();
            if (merge) render(merge->Live(r.id, r.line, r.line.size()), sent);
          }
          break;
        case 6:
          if (!posted_b.empty()) {
            auto f = std::move(posted_b.front());
            posted_b.pop_front();
            f();
          }
          break;
      }
    }
    ASSERT_TRUE(merge && !merge->Waiting());
    std::size_t earlier = 0;
    const auto got = messages(sent, &earlier);
    std::map<std::string, int> times;
    for (const auto& line : got) ++times[line];
    for (const auto& [id, line] : all) {
      SCOPED_TRACE(line);
      const int n = times.count(line) ? times[line] : 0;
      EXPECT_LE(n, 1) << "sent twice";
      if (n == 0) {
        EXPECT_TRUE(stored_at_read.count(id) && !replayed_window.count(id))
            << "neither in the replay nor live";
      }
    }
    EXPECT_EQ(got.size(), times.size());
    // Each instance's messages in the order they were said, replay and live together.
    std::map<std::string, int> last;
    for (const auto& line : got) {
      const std::string who = line.substr(0, 3);
      const int n = std::stoi(line.substr(5));
      EXPECT_GT(n, last[who]) << line << " after " << last[who];
      last[who] = n;
    }
  }
}

// B's newcomer waits for the replay while A's 5 and 6 arrive live; 7 was stored before the
// read but is still on its way: it was said after 5, so it comes live after 6, not replayed.
TEST(ReplayMerge, AnotherInstancesMessagesAfterOneHeldLiveComeLiveInOrder) {
  Merge m(kHere, 1 << 20);
  m.Live(MessageId{kThere, 5}, "ann: 5", 6);
  m.Live(MessageId{kThere, 6}, "ann: 6", 6);
  const auto out = render(
      m.Replayed(replay({Rec("r", "ann: 4", 4, kT0, kThere), Rec("r", "ann: 5", 5, kT0, kThere),
                         Rec("r", "ann: 6", 6, kT0, kThere), Rec("r", "ann: 7", 7, kT0, kThere)})));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "R:── 1 earlier message, from 2024-03-01 12:00 UTC ──",
                     "R:ann: 4",
                     "R:── end of earlier messages ──",
                     "L:ann: 5",
                     "L:ann: 6",
                 }));
  EXPECT_EQ(render(m.Live(MessageId{kThere, 7}, "ann: 7", 6)),
            (std::vector<std::string>{"L:ann: 7"}));
}

}  // namespace
