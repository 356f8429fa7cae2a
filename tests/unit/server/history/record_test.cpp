/*
 * Pins down the exact text and limits of room history: the notices around replayed lines, the
 * shape a stored line must have, and the byte form of a record. The checks run on plain values,
 * without a store or an event loop. Decoding accepts or refuses an encoded string as a whole.
 * Check judges a batch of records against a room, the limits and a given time, dropping what a
 * client could not have sent and trimming the rest to the newest.
 */
#include "server/history/record.hpp"

#include <gtest/gtest.h>

#include "io_loop.hpp"
#include "server/history/framing.hpp"
#include "server/history/record_codec.hpp"

namespace {

using namespace historytest;
using server::history::Check;
using server::history::DecodeRecord;
using server::history::EarlierEnd;
using server::history::EarlierHeader;
using server::history::EarlierUnavailable;
using server::history::EncodeRecord;
using server::history::Limits;
using server::history::LineFits;

TEST(Framing, NoticesByteForByte) {
  const struct {
    std::size_t count;
    std::int64_t ms;
    std::string_view want;
  } cases[] = {
      {1, 0,
       "\xE2\x94\x80\xE2\x94\x80 1 earlier message, from 1970-01-01 00:00 UTC "
       "\xE2\x94\x80\xE2\x94\x80"},
      {2, kT0, "── 2 earlier messages, from 2024-03-01 12:00 UTC ──"},
      // The minute it is in, not the nearest one.
      {100, 1709251199999, "── 100 earlier messages, from 2024-02-29 23:59 UTC ──"},
      {7, 2147483647000, "── 7 earlier messages, from 2038-01-19 03:14 UTC ──"},
      {12, 4102444800000, "── 12 earlier messages, from 2100-01-01 00:00 UTC ──"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // 1709251199999 is 23:59:59.999 on 29 February 2024, so rounding up would move the notice into
    // another month. A count of 1 takes the singular.
    EXPECT_EQ(EarlierHeader(c.count, At(c.ms)), c.want);
  }
  EXPECT_EQ(EarlierEnd(), "── end of earlier messages ──");
  EXPECT_EQ(EarlierUnavailable(), "── earlier messages unavailable ──");
}

TEST(LineFits, OnlyWhatARoomCouldHaveDelivered) {
  const struct {
    std::string line;
    bool fits;
  } cases[] = {
      {"ann: hello", true},
      {"ann: ", true},            // an empty body
      {"ann: two\nlines", true},  // a pipe-mode batch
      {"ann: héllo ✓ 🎉", true},
      {"ann: a: b", true},
      {"", false},
      {"ann:hello", false},
      {": hello", false},  // no alias
      {"no separator", false},
      {"── 3 earlier messages ──", false},  // a notice
      {"ann: \xC3", false},                 // cut in the middle of a character
      {"ann: \xC0\xAF", false},             // overlong
      {"ann: \xED\xA0\x80", false},         // a surrogate
      {"ann: \xF4\x90\x80\x80", false},     // past U+10FFFF
      {"ann: " + std::string(95, 'x'), true},
      {"ann: " + std::string(96, 'x'), false},  // over the 100 bytes allowed here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The limit counts the bytes of the whole line, alias included, and is itself allowed: "ann: "
    // is 5 bytes, so 95 more make exactly 100 and 96 make 101.
    EXPECT_EQ(LineFits(c.line, 100), c.fits);
  }
}

TEST(Check, ReadsBackLikeAClientMessage) {
  Limits limits;
  // With 5 bytes for "ann: ", the line of 60 x's below comes to 65 bytes, one more than this
  // allows.
  limits.max_line = 64;
  const std::int64_t now = kT0;
  auto rec = [](std::string room, std::string line, std::uint64_t serial, std::int64_t ms = kT0) {
    return Rec(std::move(room), std::move(line), serial, ms);
  };
  std::vector<Record> got = {
      rec("ops", "ann: kept 1", 1),
      rec("Ops", "ann: another room by case", 2),
      rec("ops.x", "ann: another room by suffix", 3),
      rec("ops ", "ann: another room by a blank", 4),
      rec("ops", "ann: \xFF", 5),
      rec("ops", "no separator", 6),
      rec("ops", "ann: " + std::string(60, 'x'), 7),
      rec("ops", "ann: from the future", 8, now + 2 * 3600 * 1000),
      rec("ops", "ann: slightly ahead", 9, now + 60 * 1000),  // another instance's clock
      rec("ops", "ann: expired", 10, now - 8LL * 86400 * 1000),
      rec("ops", "ann: kept 2", 11),
      rec("ops", "ann: repeats serial 11", 11),
      rec("ops", "", 12),
  };
  // The 13 records split into 3 kept, 1 expired and 9 skipped. A time one minute ahead of now
  // passes, two hours ahead does not.
  const auto checked = Check(std::move(got), "ops", limits, At(now));
  std::vector<std::string> lines;
  for (const auto& r : checked.records) lines.push_back(r.line);
  // Kept records stay in the order given, not sorted by time: serial 9 is stamped a minute later
  // than serial 11 and still comes before it. Of two records with the same id the first wins.
  EXPECT_EQ(lines, (std::vector<std::string>{"ann: kept 1", "ann: slightly ahead", "ann: kept 2"}));
  // Expired records are not forged: they are not counted.
  EXPECT_EQ(checked.skipped, 9u);
}

TEST(Check, KeepsTheNewestWithinCountAndBytes) {
  std::vector<Record> got;
  for (std::uint64_t i = 1; i <= 10; ++i)
    got.push_back(Rec("r", "a: " + std::to_string(i) + "xxxxxx", i));
  Limits limits;
  limits.per_room = 4;
  // The batch is not moved from, because it is checked again below under a byte limit.
  auto checked = Check(got, "r", limits, At(kT0));
  ASSERT_EQ(checked.records.size(), 4u);
  EXPECT_EQ(checked.records.front().line, "a: 7xxxxxx");
  EXPECT_EQ(checked.records.back().line, "a: 10xxxxxx");
  // Records trimmed by the count limit are not reported as skipped; that number is for refused
  // ones.
  EXPECT_EQ(checked.skipped, 0u);
  // Lines of 10 and 11 bytes: 25 bytes hold the newest two.
  limits.max_replay_bytes = 25;
  // Going back from the newest, 11 + 10 = 21 bytes fit, and record 8 would make it 31.
  checked = Check(got, "r", limits, At(kT0));
  ASSERT_EQ(checked.records.size(), 2u);
  EXPECT_EQ(checked.records.front().line, "a: 9xxxxxx");
}

TEST(RecordCodec, RoundTripsAndRefusesAnythingElse) {
  const Record r = Rec("a.b*>", "ann: line\nwith ✓", 42, kT0, 0x0123456789abcdefULL);
  const std::string data = EncodeRecord(r);
  // The first line feed ends the header, so the one inside the line needs no escaping.
  EXPECT_EQ(data, "1 0123456789abcdef 42 1709294400000\nann: line\nwith ✓");
  // The room is not part of the encoded text, so the caller has to supply it.
  const auto back = DecodeRecord(data, "a.b*>");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->room, r.room);
  EXPECT_EQ(back->line, r.line);
  EXPECT_EQ(back->time, r.time);
  EXPECT_EQ(back->id, r.id);

  // A lenient number parser would take several of these: the leading zero, the signs, the
  // uppercase hex. 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63, each one past
  // what its field holds.
  const std::string_view bad[] = {
      "",
      "1 0123456789abcdef 42 1709294400000",  // no line feed
      "2 0123456789abcdef 42 1709294400000\nann: x",
      "1 0123456789ABCDEF 42 1709294400000\nann: x",
      "1 0123456789abcde 42 1709294400000\nann: x",
      "1 0123456789abcdef0 42 1709294400000\nann: x",
      "1 0123456789abcdef 042 1709294400000\nann: x",
      "1 0123456789abcdef -42 1709294400000\nann: x",
      "1 0123456789abcdef +42 1709294400000\nann: x",
      "1 0123456789abcdef 18446744073709551616 1709294400000\nann: x",
      "1 0123456789abcdef 42 9223372036854775808\nann: x",
      "1 0123456789abcdef 42 -1\nann: x",
      "1 0123456789abcdef  42 1709294400000\nann: x",
      "1 0123456789abcdef 42 1709294400000 \nann: x",
  };
  for (const auto b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodeRecord(b, "r"));
  }
  // The largest values still decode.
  const auto top =
      DecodeRecord("1 ffffffffffffffff 18446744073709551615 9223372036854775807\nx", "r");
  // The line is just "x", without an alias, and still decodes: the shape of a line is for LineFits
  // and Check to judge.
  ASSERT_TRUE(top);
  EXPECT_EQ(top->id.serial, 18446744073709551615ULL);
}

}  // namespace
