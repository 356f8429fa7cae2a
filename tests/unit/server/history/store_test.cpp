// What every store does, run against the in-memory and the SQLite store alike.
#include <gtest/gtest.h>

#include <memory>

#include "io_loop.hpp"
#include "server/history/memory_store.hpp"
#include "server/history/sqlite_store.hpp"
#include "support/process.hpp"

namespace {

using namespace historytest;
using server::history::Limits;
using server::history::Store;

// Stateless counterpart of SqliteKind. Both offer a Make with the same signature, which is all the
// fixture asks of a kind, so a further store joins the suite by adding such a struct to Kinds.
struct MemoryKind {
  std::unique_ptr<Store> Make(const Limits& limits, IoLoop& loop) {
    return std::make_unique<server::history::MemoryStore>(limits, loop.Hooks());
  }
};

// The directory is a member so that it lives as long as the fixture. The store is a local of the
// test body, so it is gone before the directory that holds its database file.
struct SqliteKind {
  testsupport::TempDir dir;
  std::unique_ptr<Store> Make(const Limits& limits, IoLoop& loop) {
    // Open can fail. The reason is reported here with EXPECT, because gtest's ASSERT macros cannot
    // be used in a function that returns a value. The null returned then stops the test at its own
    // ASSERT_TRUE(store).
    auto s = server::history::SqliteStore::Open(dir.Path() + "/history.db", limits, loop.Hooks());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// A store gets its hooks from loop_, so it must not outlive the fixture. Tests keep it as a local,
// which ensures that. They write this-> because the base class depends on the template parameter.
template <class Kind>
class StoreTest : public testing::Test {
 protected:
  std::unique_ptr<Store> Make(const Limits& limits) { return kind_.Make(limits, loop_); }
  Kind kind_;
  IoLoop loop_;
};

using Kinds = testing::Types<MemoryKind, SqliteKind>;
// Each TYPED_TEST below runs once per kind, with a new fixture each time, so no records or clock
// settings pass from one to the next.
TYPED_TEST_SUITE(StoreTest, Kinds);

// The ops room gets five messages over three batches and must keep ids 4, 5 and 6. The dev room
// gets two, below the limit of three, and must lose none to its busier neighbour.
TYPED_TEST(StoreTest, KeepsTheLastMessagesOfEachRoomOldestFirst) {
  Limits limits;
  limits.per_room = 3;
  auto store = this->Make(limits);
  ASSERT_TRUE(store);
  this->loop_.AppendStored(
      *store, {Rec("ops", "ann: 1", 1), Rec("dev", "bob: a", 2), Rec("ops", "ann: 2", 3)});
  this->loop_.AppendStored(*store, {Rec("ops", "ann: 3", 4), Rec("ops", "cy: 4", 5)});
  this->loop_.AppendStored(*store, {Rec("ops", "ann: 5", 6), Rec("dev", "bob: b", 7)});
  const auto ops = this->loop_.Replay(*store, "ops");
  EXPECT_TRUE(ops.available);
  EXPECT_EQ(Lines(ops), (std::vector<std::string>{"ann: 3", "cy: 4", "ann: 5"}));
  ASSERT_EQ(ops.records.size(), 3u);
  // The number given to Rec comes back in the id. The first two ops messages, ids 1 and 3, are
  // gone, so the oldest one left is 4.
  EXPECT_EQ(ops.records[0].id, (MessageId{0xA1, 4}));
  EXPECT_EQ(ops.records[0].time, At(kT0));
  EXPECT_EQ(ops.records[0].room, "ops");
  EXPECT_EQ(Lines(this->loop_.Replay(*store, "dev")),
            (std::vector<std::string>{"bob: a", "bob: b"}));
  // A room never written to is an available, empty history. The available flag is what tells that
  // apart from a replay that could not be had.
  const auto none = this->loop_.Replay(*store, "nobody-here");
  EXPECT_TRUE(none.available);
  EXPECT_TRUE(none.records.empty());
  // Counts what was accepted, not what is still held: 7 went in, though only 3 + 2 can be
  // replayed.
  EXPECT_EQ(store->Count().stored, 7u);
}

// The names differ by case, spaces, wildcard characters, quotes, percent encoding, composed
// against decomposed accents, a byte that is not UTF-8 and an embedded NUL. The last needs its
// length of 4 spelled out, since a plain literal would end at the NUL.
TYPED_TEST(StoreTest, RoomNamesAreComparedByteForByte) {
  auto store = this->Make(Limits{});
  ASSERT_TRUE(store);
  const std::vector<std::string> rooms = {
      "ops", "Ops",       "ops.x",  "ops.*", "ops.>",    "ops ",    " ops",
      "é",   "e\xCC\x81", "ops%2E", "o'ps",  "o\"ps;--", "ops\xFF", std::string("op\0s", 4)};
  std::vector<Record> batch;
  // Each line carries its room's index. If two names were folded into one, a replay would show a
  // second line or the wrong number.
  for (std::size_t i = 0; i < rooms.size(); ++i)
    batch.push_back(Rec(rooms[i], "ann: in " + std::to_string(i), i + 1));
  this->loop_.AppendStored(*store, batch);
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Lines(this->loop_.Replay(*store, rooms[i])),
              (std::vector<std::string>{"ann: in " + std::to_string(i)}));
  }
}

// A limit of zero is a valid setting, not an error: replays stay available and empty, and both
// records count as dropped rather than stored.
TYPED_TEST(StoreTest, ZeroKeepsNothing) {
  Limits limits;
  limits.per_room = 0;
  auto store = this->Make(limits);
  ASSERT_TRUE(store);
  this->loop_.AppendStored(*store, {Rec("ops", "ann: 1", 1), Rec("ops", "ann: 2", 2)});
  const auto got = this->loop_.Replay(*store, "ops");
  EXPECT_TRUE(got.available);
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(store->Count().stored, 0u);
  EXPECT_EQ(store->Count().dropped, 2u);
}

// With an age of one hour, the messages are 70 and 40 minutes old at the first clock change, so
// one goes. At the second they are 120 and 90, so both go. Nothing is appended in between: expiry
// must not wait for a new message.
TYPED_TEST(StoreTest, MessagesOlderThanTheAgeAreGone) {
  Limits limits;
  limits.max_age = std::chrono::hours(1);
  auto store = this->Make(limits);
  ASSERT_TRUE(store);
  constexpr std::int64_t kMinute = 60000;
  this->loop_.AppendStored(
      *store, {Rec("ops", "ann: early", 1, kT0), Rec("ops", "ann: later", 2, kT0 + 30 * kMinute)});
  EXPECT_EQ(Lines(this->loop_.Replay(*store, "ops")).size(), 2u);
  this->loop_.SetNow(kT0 + 70 * kMinute);
  EXPECT_EQ(Lines(this->loop_.Replay(*store, "ops")), (std::vector<std::string>{"ann: later"}));
  this->loop_.SetNow(kT0 + 120 * kMinute);
  EXPECT_TRUE(this->loop_.Replay(*store, "ops").records.empty());
}

// Many rooms of one message each, more than the byte limit holds: the oldest go, whichever
// room they are in, and exactly as many as needed.
TYPED_TEST(StoreTest, TheByteLimitDropsTheOldestOverAllRooms) {
  Limits limits;
  limits.max_bytes = 1000;
  auto store = this->Make(limits);
  ASSERT_TRUE(store);
  std::vector<Record> batch;
  // Text lengths run from 20 to 26, so the number kept cannot be had by dividing the limit by one
  // size. Batches of seven leave four records over, 60 = 8 * 7 + 4, which the append after the
  // loop sends.
  for (int i = 0; i < 60; ++i) {
    batch.push_back(Rec("room" + std::to_string(i),
                        "ann: " + std::string(static_cast<std::size_t>(20 + i % 7), 'x'),
                        static_cast<std::uint64_t>(i + 1)));
    if (batch.size() == 7) this->loop_.AppendStored(*store, std::exchange(batch, {}));
  }
  this->loop_.AppendStored(*store, batch);
  std::uint64_t kept_bytes = 0;
  int oldest_kept = 60;
  for (int i = 59; i >= 0; --i) {
    // A record's size is its room name plus its whole line, where 5 is the length of "ann: ".
    // Record 59 takes 6 + 5 + 23 = 34 bytes.
    const std::uint64_t size =
        ("room" + std::to_string(i)).size() + 5 + static_cast<std::uint64_t>(20 + i % 7);
    // Records 59 down to 31 take 986 bytes. Record 30 would add 33 and make 1019, so the count
    // stops with 31 as the oldest kept. A total of exactly 1000 would still fit.
    if (kept_bytes + size > limits.max_bytes) break;
    kept_bytes += size;
    oldest_kept = i;
  }
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(this->loop_.Replay(*store, "room" + std::to_string(i)).records.size(),
              i >= oldest_kept ? 1u : 0u);
  }
}

// One good record shares a batch with five bad ones: broken UTF-8, no ": " after a name, 45 bytes
// where 40 are allowed, a room name of 16 where 10 are allowed, and an empty room. The bad ones
// must not take the good one with them.
TYPED_TEST(StoreTest, RecordsThatCouldNotHaveBeenSaidAreNotKept) {
  Limits limits;
  limits.max_line = 40;
  limits.max_room = 10;
  auto store = this->Make(limits);
  ASSERT_TRUE(store);
  this->loop_.AppendStored(*store, {
                                       Rec("ops", "ann: fine", 1),
                                       Rec("ops", "ann: \xC3\x28", 2),
                                       Rec("ops", "no separator", 3),
                                       Rec("ops", "ann: " + std::string(40, 'x'), 4),
                                       Rec("a-very-long-room", "ann: room too long", 5),
                                       Rec("", "ann: no room", 6),
                                   });
  EXPECT_EQ(Lines(this->loop_.Replay(*store, "ops")), (std::vector<std::string>{"ann: fine"}));
  EXPECT_EQ(store->Count().stored, 1u);
  EXPECT_EQ(store->Count().dropped, 5u);
}

// The server appends what a room delivered and asks for a newcomer's replay right after,
// without waiting for the disk: the replay holds it all the same.
TYPED_TEST(StoreTest, AReplaySeesEveryAppendAskedBeforeIt) {
  auto store = this->Make(Limits{});
  ASSERT_TRUE(store);
  std::vector<std::vector<std::string>> answers(50);
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    // The loop is not run between these calls, so appends and replays pile up in the order asked.
    // The callback writes to locals by reference, which is why the test waits for all 50 answers
    // before it goes on.
    store->Append({Rec("ops", "ann: " + std::to_string(i), static_cast<std::uint64_t>(i + 1))});
    store->Replay("ops", [&, i](ReplayResult r) {
      answers[static_cast<std::size_t>(i)] = Lines(r);
      ++answered;
    });
  }
  ASSERT_TRUE(this->loop_.RunUntil([&] { return answered == 50; }));
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> want;
    // The match is exact in both directions. Answer 2 holds messages 0, 1 and 2, and must not show
    // message 3 although that was also appended before the loop ran. The default limits have to
    // allow 50 messages a room.
    for (int j = 0; j <= i; ++j) want.push_back("ann: " + std::to_string(j));
    EXPECT_EQ(answers[static_cast<std::size_t>(i)], want);
  }
}

}  // namespace
