// The JetStream store against a nats-server of the test's own (nats-server -js on a free port,
// storing in a temporary directory).
#include "server/history/jetstream_store.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <thread>

#include "io_loop.hpp"
#include "nats_process.hpp"
#include "server/cluster/codec.hpp"
#include "server/history/record_codec.hpp"

namespace {

using namespace historytest;
using server::history::JetStreamSettings;
using server::history::JetStreamStore;
using server::history::Limits;

// Runs the history store against a real server and checks what is kept, replayed, skipped and
// counted. A test opens one or two stores, each tied to a loop that stands for an instance's I/O
// thread; what a store posts runs when the test drives that loop through AppendStored, Replay or
// RunUntil. Each test has a server of its own, so no stream carries over to the next. Where a test
// needs messages the store would not write itself, it publishes them to the room's subject
// directly.
constexpr std::int64_t kNow = kT0;

class JetStreamStoreTest : public testing::Test {
 protected:
  // Gives null when opening fails, so callers assert on the result before they use it. The hooks
  // point into the loop, which therefore has to outlive the store; the fixture's loops outlive a
  // store held in a test's body.
  std::unique_ptr<JetStreamStore> Open(IoLoop& loop, const Limits& limits = {}) {
    auto s = JetStreamStore::Open(Settings(), limits, loop.Hooks());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  JetStreamSettings Settings() const {
    return {.urls = nats_.Url(),
            .address = "127.0.0.1:" + std::to_string(nats_.Port()),
            .creds = "",
            .prefix = "mm",
            .token = server::cluster::Token};
  }
  // The stream as JetStream describes it.
  jsStreamConfig* StreamConfig(jsStreamInfo** si) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    EXPECT_EQ(natsConnection_ConnectTo(&nc, nats_.Url().c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    EXPECT_EQ(js_GetStreamInfo(si, js, "mm-history", nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return *si != nullptr ? (*si)->Config : nullptr;
  }

  servertest::NatsServer nats_;
  IoLoop a_, b_;  // two instances' I/O threads
};

TEST_F(JetStreamStoreTest, SaidOnOneInstanceReplayedOnAnother) {
  Limits limits;
  limits.per_room = 3;
  auto a = Open(a_, limits);
  auto b = Open(b_, limits);
  ASSERT_TRUE(a && b);
  // The dot becomes =2E and the star =2A, so the room's name stays one token of the subject and
  // cannot act as a wildcard.
  EXPECT_EQ(a->Subject("ops.*"), "mm.history.ops=2E=2A");
  a_.AppendStored(*a, {Rec("ops", "ann: 1", 1, kNow), Rec("dev", "ann: d", 2, kNow),
                       Rec("ops", "ann: 2", 3, kNow)});
  // The first batch is acknowledged before this one is sent, which fixes the order across the two
  // instances.
  b_.AppendStored(
      *b, {Rec("ops", "bob: 3", 1, kNow + 1, 0xB2), Rec("ops", "bob: 4", 2, kNow + 2, 0xB2)});
  const auto got = a_.Replay(*a, "ops");
  EXPECT_TRUE(got.available);
  // Four lines went to ops and three are kept, so "ann: 1" is gone.
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"ann: 2", "bob: 3", "bob: 4"}));
  ASSERT_EQ(got.records.size(), 3u);
  // Both instances number their messages from 1; the origin is what tells this one from the other
  // instance's message with serial 1.
  EXPECT_EQ(got.records[1].id, (MessageId{0xB2, 1}));
  EXPECT_EQ(got.records[1].time, At(kNow + 1));
  EXPECT_EQ(Lines(b_.Replay(*b, "dev")), (std::vector<std::string>{"ann: d"}));
  // A room with nothing kept answers at once, not after a fetch's time-out (2 s).
  const auto start = std::chrono::steady_clock::now();
  const auto empty = b_.Replay(*b, "nobody");
  EXPECT_TRUE(empty.available);
  EXPECT_TRUE(empty.records.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Counts what was written, 3 and 2, so the line that the limit has since pushed out of ops is
  // still included.
  EXPECT_EQ(a->Count().stored + b->Count().stored, 5u);
}

// A message NATS cannot carry in one piece (its limit here: 1 MiB) is left out alone.
TEST_F(JetStreamStoreTest, ALineTooLargeForNatsIsDroppedAlone) {
  auto a = Open(a_);
  ASSERT_TRUE(a);
  // The middle line is 5 bytes of name and separator plus 1048576 of text, over 1 MiB before any
  // header. The batch is still acknowledged, since otherwise this call would time out.
  a_.AppendStored(*a, {Rec("ops", "ann: small", 1, kNow),
                       Rec("ops", "ann: " + std::string(1 << 20, 'x'), 2, kNow),
                       Rec("ops", "ann: small too", 3, kNow)});
  EXPECT_EQ(Lines(a_.Replay(*a, "ops")),
            (std::vector<std::string>{"ann: small", "ann: small too"}));
  EXPECT_EQ(a->Count().stored, 2u);
  EXPECT_EQ(a->Count().dropped, 1u);
  EXPECT_TRUE(a_.Logs().empty()) << a_.Logs()[0];
}

TEST_F(JetStreamStoreTest, TheStreamCarriesTheLimits) {
  Limits limits;
  limits.per_room = 42;
  limits.max_age = std::chrono::hours(12);
  limits.max_bytes = 64 << 20;
  { ASSERT_TRUE(Open(a_, limits)); }
  jsStreamInfo* si = nullptr;
  const jsStreamConfig* c = StreamConfig(&si);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MaxMsgsPerSubject, 42);
  // JetStream takes the age in nanoseconds: 12 hours are 43,200,000,000,000.
  EXPECT_EQ(c->MaxAge, std::int64_t{12} * 3600 * 1000000000);
  EXPECT_EQ(c->MaxBytes, 64 << 20);
  EXPECT_EQ(c->Storage, js_FileStorage);
  EXPECT_EQ(c->Discard, js_DiscardOld);
  ASSERT_EQ(c->SubjectsLen, 1);
  EXPECT_STREQ(c->Subjects[0], "mm.history.>");
  jsStreamInfo_Destroy(si);

  // Another start with other flags: the stream takes them.
  limits.per_room = 7;
  { ASSERT_TRUE(Open(b_, limits)); }
  // The stream outlived the first store, and opening the second with another limit changed it in
  // place.
  c = StreamConfig(&si);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MaxMsgsPerSubject, 7);
  jsStreamInfo_Destroy(si);
}

TEST_F(JetStreamStoreTest, EachRoomItsOwnSubjectAndItsOwnCount) {
  Limits limits;
  limits.per_room = 2;
  auto a = Open(a_, limits);
  ASSERT_TRUE(a);
  // Dots, wildcards and blanks name no other room's subject.
  const std::vector<std::string> rooms = {"ops",   "Ops", "ops.x", "ops.*",
                                          "ops.>", "*",   ">",     "ops x",
                                          "é",     "=2E", ".",     std::string("o\0p", 3)};
  std::vector<Record> batch;
  std::uint64_t serial = 0;
  // Going round the rooms mixes their messages in the stream, so a replay has to pick its own from
  // among the others.
  for (int round = 0; round < 3; ++round)
    for (const auto& room : rooms) {
      ++serial;
      batch.push_back(Rec(room, "ann: " + std::to_string(serial), serial, kNow));
    }
  a_.AppendStored(*a, batch);
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t n = rooms.size();
    // Room i gets the serials i + 1, i + 13 and i + 25, as there are 12 rooms. With a limit of 2
    // the first is gone, so "ops" replays 13 and 25.
    EXPECT_EQ(Lines(a_.Replay(*a, rooms[i])),
              (std::vector<std::string>{"ann: " + std::to_string(i + 1 + n),
                                        "ann: " + std::to_string(i + 1 + 2 * n)}));
  }
}

// What someone else published on a room's subject is read like a client's message: malformed,
// forged or repeated ones are left out and counted.
TEST_F(JetStreamStoreTest, ForgedMessagesAreSkippedAndCounted) {
  Limits limits;
  limits.max_line = 1000;
  auto a = Open(a_, limits);
  ASSERT_TRUE(a);
  a_.AppendStored(*a, {Rec("ops", "ann: real", 7, kNow, 0xA1)});
  const std::string subject = a->Subject("ops");
  // The end of a record's header line: a space, the time in milliseconds and the line break before
  // the text. In front of it stand the layout number, the origin in 16 hex digits and the serial.
  const std::string t = " " + std::to_string(kNow) + "\n";
  // Each entry breaks one rule, and all eight must be counted. The one dated a day ahead is judged
  // by the loop's clock, which stands at kNow. The one that repeats serial 7 comes after the real
  // message, so the first holder of an id wins.
  const std::string forged[] = {
      "garbage",
      "",
      "1 00000000000000a1 8" + t + "ann: \xC3\x28",  // invalid UTF-8
      "1 00000000000000a1 9" + t + "no separator",
      "1 00000000000000a1 10 " + std::to_string(kNow + 86400000) + "\nann: from tomorrow",
      "1 00000000000000a1 7" + t + "ann: same id as the real one",
      "1 00000000000000a1 11" + t + "ann: " + std::string(1100, 'x'),  // past max_line
      "2 00000000000000a1 12" + t + "ann: unknown layout",
  };
  for (const auto& payload : forged)
    ASSERT_TRUE(servertest::NatsPublish(nats_.Port(), subject, payload));
  // Comes after the forged ones to show that a bad message does not end the replay, and that a
  // well-formed one is taken whoever published it.
  ASSERT_TRUE(servertest::NatsPublish(
      nats_.Port(), subject, "1 00000000000000a1 13" + t + "ann: a good one from outside"));
  const auto got = a_.Replay(*a, "ops");
  EXPECT_TRUE(got.available);
  EXPECT_EQ(Lines(got), (std::vector<std::string>{"ann: real", "ann: a good one from outside"}));
  EXPECT_EQ(got.skipped, 8u);
  EXPECT_EQ(a->Count().skipped, got.skipped);
}

// NATS gone: replays say "unavailable" at once, appends are dropped with one line, live chat
// (the I/O thread) never waits. Back: what was kept is still there and recording resumes.
TEST_F(JetStreamStoreTest, UnavailableWhileNatsIsDownAndBackAfter) {
  auto a = Open(a_);
  ASSERT_TRUE(a);
  a_.AppendStored(*a, {Rec("ops", "ann: before", 1, kNow)});
  nats_.Stop();
  const auto start = std::chrono::steady_clock::now();
  const auto down = a_.Replay(*a, "ops");
  EXPECT_FALSE(down.available);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto append_start = std::chrono::steady_clock::now();
  // The loop is not driven here, so this measures the call alone: it has to hand the batch over
  // without waiting for the server.
  a->Append({Rec("ops", "ann: lost", 2, kNow)});
  EXPECT_LT(std::chrono::steady_clock::now() - append_start, 100ms) << "Append waited";
  // The callback comes for a dropped batch too. It means the store is done with the batch, not
  // that the lines were kept, and the dropped count tells the difference.
  a_.AppendStored(*a, {Rec("ops", "ann: lost too", 3, kNow)});
  EXPECT_GE(a->Count().dropped, 2u);
  // Two batches were lost, yet the outage must be logged once, or a busy server would fill its
  // log.
  auto logs = a_.Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.find("does not store messages") != std::string::npos;
                          }),
            1)
      << testing::PrintToString(logs);

  nats_.Start();
  // The client reconnects by itself within a few seconds.
  bool back = false;
  // Up to 100 tries with 200 ms between them, so at least 20 s for the client to reconnect.
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(200ms);
    back = a_.Replay(*a, "ops").available;
  }
  ASSERT_TRUE(back);
  std::this_thread::sleep_for(1100ms);  // past the pause between tries
  a_.AppendStored(*a, {Rec("ops", "ann: after", 4, kNow)});
  EXPECT_EQ(Lines(a_.Replay(*a, "ops")), (std::vector<std::string>{"ann: before", "ann: after"}));
  logs = a_.Logs();
  EXPECT_EQ(logs.back(), "history: JetStream at 127.0.0.1:" + std::to_string(nats_.Port()) +
                             " stores messages again");
}

TEST_F(JetStreamStoreTest, AReplaySeesEveryAppendAskedBeforeIt) {
  auto a = Open(a_);
  ASSERT_TRUE(a);
  // Sized in advance, because each answer is stored at the index of its request.
  std::vector<std::vector<std::string>> answers(20);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    a->Append({Rec("ops", "ann: " + std::to_string(i), static_cast<std::uint64_t>(i + 1), kNow)});
    // The callback runs after this loop has ended, so i is captured by value; the loop over the
    // requests never drives the I/O loop.
    a->Replay("ops", [&, i](ReplayResult r) {
      answers[static_cast<std::size_t>(i)] = Lines(r);
      ++answered;
    });
  }
  ASSERT_TRUE(a_.RunUntil([&] { return answered == 20; }));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(answers[static_cast<std::size_t>(i)].empty());
    EXPECT_EQ(answers[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)],
              "ann: " + std::to_string(i));
  }
}

// A room that outgrows its limit while a replay reads it loses its oldest messages under the
// reader: the replay may start later than it would have, but never skips any.
TEST_F(JetStreamStoreTest, AReplayOfARoomOverflowingMeanwhileHasNoHoles) {
  Limits limits;
  limits.per_room = 1000;
  auto a = Open(a_, limits);
  ASSERT_TRUE(a);
  const std::string subject = a->Subject("ops");
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> published = 0;
  std::atomic<int> failed = 0;
  // Publishes from a thread and connection of its own, past the store, so the room keeps changing
  // while a replay reads it.
  std::thread flood([&] {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 256;  // stored, acknowledged, never dropped on the way
    jo.PublishAsync.StallWait = 5000;
    if (natsConnection_ConnectTo(&nc, nats_.Url().c_str()) != NATS_OK ||
        natsConnection_JetStream(&js, nc, &jo) != NATS_OK) {
      ++failed;
    } else {
      // Serials rise by one without a gap, which is what lets the reader recognise a hole.
      for (std::uint64_t serial = 1; !stop; ++serial) {
        const std::string data =
            server::history::EncodeRecord(Rec("ops", "f: " + std::to_string(serial), serial));
        if (js_PublishAsync(js, subject.c_str(), data.data(), static_cast<int>(data.size()),
                            nullptr) != NATS_OK)
          ++failed;
        published = serial;
      }
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = 5000;
      // Waits for the acknowledgements still due, so that a publish the server never confirmed
      // counts as a failure.
      if (js_PublishAsyncComplete(js, &po) != NATS_OK) ++failed;
    }
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  });
  while (published < 2000 && failed == 0) std::this_thread::sleep_for(1ms);
  // By now 2000 messages have been handed over, twice what the room keeps, so the replays run
  // while old messages are being pushed out.
  std::size_t read = 0;
  for (int i = 0; i < 100 && failed == 0; ++i) {
    SCOPED_TRACE(i);
    const auto got = a_.Replay(*a, "ops");
    ASSERT_TRUE(got.available);
    EXPECT_EQ(got.skipped, 0u);
    // Neighbours must differ by exactly 1. Where the first record starts is left open, since the
    // oldest may vanish before they are read.
    for (std::size_t k = 1; k < got.records.size(); ++k)
      ASSERT_EQ(got.records[k].id.serial, got.records[k - 1].id.serial + 1) << "at " << k;
    read += got.records.size();
  }
  stop = true;
  flood.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(read, 0u) << "no replay read anything: the test shows nothing";
}

TEST_F(JetStreamStoreTest, NoJetStreamIsAnErrorAtStart) {
  // The fixture's own server does have JetStream, so this test starts a second one without it and
  // points the settings there.
  servertest::NatsServer plain({}, /*jetstream=*/false);
  auto settings = Settings();
  settings.urls = plain.Url();
  settings.address = "127.0.0.1:" + std::to_string(plain.Port());
  auto s = JetStreamStore::Open(settings, {}, a_.Hooks());
  ASSERT_FALSE(s);
  // The message is matched up to the colon; what follows depends on the reason for the failure.
  EXPECT_TRUE(s.error().Message().starts_with("cannot make the stream mm-history at " +
                                              settings.address + " (is JetStream on?): "))
      << s.error().Message();
}

}  // namespace
