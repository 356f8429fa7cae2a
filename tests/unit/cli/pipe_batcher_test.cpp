/*
 * Drives Batcher on a simulated clock and compares the messages it sends, with their times,
 * against worked timelines. An event list goes through play, which runs it twice, once with
 * separate strings and once with neighbouring views into one buffer, and wants the same result
 * from both. The cases cover the 100 ms window, the 65,536-byte limit and the dropping of blank
 * lines.
 */
#include "cli/pipe_batcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace cli {
namespace {

using Ms = std::chrono::milliseconds;
using TimePoint = Batcher::Clock::time_point;

struct End {};
struct Event {
  int at_ms;
  std::variant<std::string, End> what;
};
struct Sent {
  int at_ms;
  std::string text;
  bool operator==(const Sent&) const = default;
};

// Plays input events against a batcher on a clock of its own, taking a window's expiry before a
// line that arrives later, as the main loop does; then lets the windows run out until `until_ms`.
// With `neighbours` the lines are taken as the main loop takes them: from one buffer, each
// followed by its line feed, copied when the time moves on.
std::vector<Sent> playOnce(const std::vector<Event>& events, int until_ms, bool neighbours) {
  const TimePoint zero{};
  TimePoint now = zero;
  std::vector<Sent> sent;
  Batcher batcher(
      [&](std::string_view text) {
        sent.push_back({static_cast<int>((now - zero) / Ms(1)), std::string(text)});
      },
      [&] { return now; });
  // Filled completely before any line is taken, as growing the string later could move it under
  // the views given to the batcher.
  std::string input;
  for (const Event& e : events)
    if (const auto* line = std::get_if<std::string>(&e.what)) input += *line + "\n";
  std::size_t at = 0;
  const auto runUntil = [&](TimePoint t) {
    if (t != now) batcher.Flush();
    // A deadline equal to t counts as expired, so a line arriving at that very moment starts a new
    // batch. The clock is set to the deadline first so that the send is recorded at, say, 100 and
    // not at the 150 of the next event.
    while (batcher.Deadline() && *batcher.Deadline() <= t) {
      now = *batcher.Deadline();
      batcher.SendHeld();
    }
    now = t;
  };
  for (const Event& e : events) {
    runUntil(zero + Ms(e.at_ms));
    if (std::holds_alternative<End>(e.what)) {
      batcher.SendHeld();
      return sent;
    }
    const std::string& line = std::get<std::string>(e.what);
    if (neighbours) {
      batcher.Take(std::string_view(input).substr(at, line.size()), /*terminated=*/true);
      at += line.size() + 1;
    } else {
      batcher.Take(line);
    }
  }
  runUntil(zero + Ms(until_ms));
  return sent;
}

std::vector<Sent> play(const std::vector<Event>& events, int until_ms = 10'000) {
  std::vector<Sent> sent = playOnce(events, until_ms, /*neighbours=*/false);
  EXPECT_EQ(playOnce(events, until_ms, /*neighbours=*/true), sent)
      << "lines taken from one buffer are batched differently";
  return sent;
}

TEST(PipeBatcher, WorkedTimelines) {
  EXPECT_EQ(play({{0, "a"}, {30, "b"}, {60, "c"}, {500, End{}}}),
            (std::vector<Sent>{{100, "a\nb\nc"}}));
  EXPECT_EQ(play({{0, "a"}, {150, "b"}}), (std::vector<Sent>{{100, "a"}, {250, "b"}}));
  EXPECT_EQ(play({{0, "a"}, {20, ""}, {30, "   "}, {40, "b"}, {60, End{}}}),
            (std::vector<Sent>{{60, "a\nb"}}));

  const std::string line69(69, 'y');
  std::vector<Event> burst(1000, Event{0, line69});
  // Copied before End is added, so here the last batch goes only when its window runs out.
  std::vector<Event> open = burst;
  burst.push_back({0, End{}});
  std::string first = line69, second = line69;
  // 936 lines of 69 bytes and 935 line feeds make 64,584 + 935 = 65,519 bytes; another line with
  // its line feed would make 65,589, over 65,536. The other 64 lines make 4,416 + 63 = 4,479.
  for (int i = 1; i < 936; ++i) first += "\n" + line69;
  for (int i = 1; i < 64; ++i) second += "\n" + line69;
  ASSERT_EQ(first.size(), 65'519u);
  ASSERT_EQ(second.size(), 4'479u);
  EXPECT_EQ(play(burst), (std::vector<Sent>{{0, first}, {0, second}}));
  // Had the input stayed open, the rest would go when the 937th line's window closes.
  open[936].at_ms = 5;
  for (std::size_t i = 937; i < open.size(); ++i) open[i].at_ms = 6;
  EXPECT_EQ(play(open), (std::vector<Sent>{{5, first}, {105, second}}));

  const std::string long_line(100'000, 'L');
  // A line over the limit is not sent at once: it is held until "x" at 20 does not fit beside it,
  // and "x" then opens its own window, 20 + 100 = 120.
  EXPECT_EQ(play({{0, long_line}, {20, "x"}}), (std::vector<Sent>{{20, long_line}, {120, "x"}}));
}

TEST(PipeBatcher, WindowIsNotExtendedByLaterLines) {
  std::vector<Event> steady;
  // The second window opens with the line at 120, not when the first closes at 100, so it ends at
  // 220; the third opens at 240 and ends at 340.
  for (int t = 0; t < 300; t += 30) steady.push_back({t, "s" + std::to_string(t)});
  EXPECT_EQ(play(steady),
            (std::vector<Sent>{
                {100, "s0\ns30\ns60\ns90"}, {220, "s120\ns150\ns180\ns210"}, {340, "s240\ns270"}}));
}

TEST(PipeBatcher, SizeLimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // lines of 'z', all at once, then the input ends
    std::vector<std::size_t> messages;
  };
  // Joining line feeds count: 32,767 + 1 + 32,768 is exactly 65,536. With one-byte lines, 32,768
  // lines and 32,767 line feeds make 65,535, and a further line would need two more bytes.
  const std::vector<Case> cases = {
      {"32,768 one-byte lines fill 65,535 bytes; the next line starts a batch",
       std::vector<std::size_t>(32'769, 1),
       {65'535, 1}},
      {"exactly 65,536 bytes go whole", {32'767, 32'768}, {65'536}},
      {"one more byte splits", {32'767, 32'769}, {32'767, 32'769}},
      {"a line of the limit alone", {65'536}, {65'536}},
      {"lines longer than the limit each travel alone",
       {1, 70'000, 70'000, 1},
       {1, 70'000, 70'000, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    for (std::size_t n : c.lengths) events.push_back({0, std::string(n, 'z')});
    events.push_back({0, End{}});
    std::vector<std::size_t> sizes;
    for (const Sent& s : play(events)) sizes.push_back(s.text.size());
    EXPECT_EQ(sizes, c.messages) << c.name;
  }
}

TEST(PipeBatcher, BlankLinesAreLeftOutAndOthersKeptUnchanged) {
  const std::vector<std::string> blank = {"",         " ",         "\t\v\f\r",
                                          "\xC2\x85", "\xC2\xA0 ", "\xE2\x80\x83\xE3\x80\x80"};
  std::vector<Event> events;
  for (const std::string& b : blank) events.push_back({0, b});
  events.push_back({0, "  lead"});
  for (const std::string& b : blank) events.push_back({1, b});
  events.push_back({2, "trail\t "});
  events.push_back({3, "\xE2\x80\x8B"});  // zero-width space is not white space
  events.push_back({4, "a\rb"});
  events.push_back({5, End{}});
  EXPECT_EQ(play(events), (std::vector<Sent>{{5, "  lead\ntrail\t \n\xE2\x80\x8B\na\rb"}}));
  // Blank lines alone leave nothing to send, so no empty message goes out at the end.
  EXPECT_TRUE(play({{0, " "}, {0, ""}, {0, End{}}}).empty());
  EXPECT_TRUE(play({{0, End{}}}).empty());
}

}  // namespace
}  // namespace cli
