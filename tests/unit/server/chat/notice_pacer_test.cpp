// Join and leave notices in storms and one at a time: which lines a room sees, and when.
#include "server/chat/notice_pacer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/chat/notices.hpp"

namespace server::chat {
namespace {

using Kind = NoticePacer::Kind;
using Ms = std::chrono::milliseconds;

// One join or leave, at a time counted in milliseconds from the start of the run.
struct Step {
  int ms;
  char op;  // 'J' joined, 'L' left
  std::string alias;
};

// `count` steps of `op` from u`first` on, `gap` ms apart from `ms`.
std::vector<Step> many(int ms, int gap, char op, int first, int count) {
  std::vector<Step> steps;
  // Alias and time advance together: many(1100, 10, 'J', 16, 5) gives u16 at 1100 up to u20 at
  // 1140. With a count of 1 the gap has no effect.
  for (int i = 0; i < count; ++i)
    steps.push_back({ms + i * gap, op, "u" + std::to_string(first + i)});
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `steps` as the server would, its timer calling Due() when Add asked for it (unless
// `late`: then only after the last step), and gives "ms line" for every line sent.
std::vector<std::string> run(const std::vector<Step>& steps, bool late = false) {
  const NoticePacer::Clock::time_point t0{};
  NoticePacer pacer;
  // A set keeps the timers in order of time and merges several requests for the same instant into
  // one firing.
  std::set<int> timers;
  std::vector<std::string> seen;
  // Fires the timers due up to and including `until`, earliest first. Each is erased before its
  // lines are collected, so the loop comes to an end.
  auto fire = [&](int until) {
    while (!timers.empty() && *timers.begin() <= until) {
      const int at = *timers.begin();
      timers.erase(timers.begin());
      for (const auto& line : pacer.Due(t0 + Ms(at)))
        seen.push_back(std::to_string(at) + " " + line);
    }
  };
  for (const Step& s : steps) {
    // Due timers go before the step, so a window's line is out before a notice at the same or a
    // later time is added. With `late` this is skipped, and Add has to deal with an overdue window
    // itself.
    if (!late) fire(s.ms);
    const auto out = pacer.Add(s.op == 'J' ? Kind::kJoined : Kind::kLeft, s.alias, t0 + Ms(s.ms));
    for (const auto& line : out.send) seen.push_back(std::to_string(s.ms) + " " + line);
    // The pacer answers with a point in time; taking t0 off gives the milliseconds in which steps
    // and expected lines are written.
    if (out.flush_at)
      timers.insert(static_cast<int>(std::chrono::duration_cast<Ms>(*out.flush_at - t0).count()));
  }
  // The bound lies far beyond every step, so whatever is still waiting gets sent.
  fire(1 << 30);
  return seen;
}

// The expected lines for steps made by many() that are told at once: oneByOne(0, 10, "joined", 1,
// 10) runs from "0 u1 joined" to "90 u10 joined".
std::vector<std::string> oneByOne(int ms, int gap, const char* verb, int first, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back(std::to_string(ms + i * gap) + " u" + std::to_string(first + i) + " " + verb);
  return lines;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NoticePacer, TellsComingsAndGoingsAtOnceAndStormsOnceAWindow) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
    bool late = false;
  };
  using Lines = std::vector<std::string>;
  // Ten notices go out at once and the rest wait until a second after the window's first: of 50
  // joins, 40 wait, three are named and 37 counted. In the storm that goes on, u16 comes 100 ms
  // after the storm's line and is held too, until 2100, a second after it came. A join and a leave
  // cancel out only if the first of them is still untold: u12 vanishes, but u1 was announced and
  // so is its leave. With the late timer, the step at 1500 first brings out u11, and u12 waits
  // until 2500.
  const std::vector<Case> cases = {
      {"one at a time",
       {{0, 'J', "ann"}, {400, 'J', "bob"}, {3000, 'L', "ann"}, {3100, 'J', "ann"}},
       {"0 ann joined", "400 bob joined", "3000 ann left", "3100 ann joined"}},
      {"ten within a second, each at once", many(0, 90, 'J', 1, 10),
       oneByOne(0, 90, "joined", 1, 10)},
      {"ten more after the window are at once again",
       many(0, 10, 'J', 1, 10) + many(1000, 10, 'J', 11, 10),
       oneByOne(0, 10, "joined", 1, 10) + oneByOne(1000, 10, "joined", 11, 10)},
      {"the eleventh on are told in one line when the window ends", many(0, 10, 'J', 1, 50),
       oneByOne(0, 10, "joined", 1, 10) + Lines{"1000 u11, u12, u13 and 37 others joined"}},
      {"a storm that goes on is told once a second, then one at a time again",
       many(0, 10, 'J', 1, 15) + many(1100, 10, 'J', 16, 5) + many(2200, 0, 'J', 21, 1),
       oneByOne(0, 10, "joined", 1, 10) + Lines{"1000 u11, u12, u13 and 2 others joined",
                                                "2100 u16, u17, u18 and 2 others joined",
                                                "2200 u21 joined"}},
      {"after a pause, a storm starts with ten at once",
       many(0, 10, 'L', 1, 12) + many(2500, 10, 'L', 13, 11),
       oneByOne(0, 10, "left", 1, 10) + Lines{"1000 u11 and u12 left"} +
           oneByOne(2500, 10, "left", 13, 10) + Lines{"3500 u23 left"}},
      {"a join told later and its leave cancel out",
       many(0, 10, 'J', 1, 12) + std::vector<Step>{{200, 'L', "u12"}, {300, 'L', "u1"}},
       oneByOne(0, 10, "joined", 1, 10) + Lines{"300 u1 left", "1000 u11 joined"}},
      {"a leave told later and the return cancel out, the rest named in order",
       many(0, 10, 'L', 1, 16) + std::vector<Step>{{500, 'J', "u11"}},
       oneByOne(0, 10, "left", 1, 10) + Lines{"1000 u12, u13, u14 and 2 others left"}},
      {"leaving again after the return is told once",
       many(0, 10, 'L', 1, 16) + std::vector<Step>{{500, 'J', "u11"}, {600, 'L', "u11"}},
       oneByOne(0, 10, "left", 1, 10) + Lines{"1000 u11, u12, u13 and 3 others left"}},
      {"a late timer: the window's line before the next notice",
       many(0, 10, 'J', 1, 11) + many(1500, 0, 'J', 12, 1),
       oneByOne(0, 10, "joined", 1, 10) + Lines{"1500 u11 joined", "2500 u12 joined"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps, c.late), c.want) << c.name;
}

TEST(NoticePacer, CountsJoinsAndLeavesApart) {
  // The leaves come while three joins are waiting and the ten for joins are used up, yet they are
  // told at once, since each kind has its own count. They concern u1 to u3, whose joins were told
  // already, so nothing cancels out.
  const auto steps = many(0, 10, 'J', 1, 13) + many(200, 10, 'L', 1, 3);
  EXPECT_EQ(run(steps), oneByOne(0, 10, "joined", 1, 10) + oneByOne(200, 10, "left", 1, 3) +
                            std::vector<std::string>{"1000 u11, u12 and u13 joined"});
}

// The caller passes at most three names here, along with the number of all concerned; the text
// counts those not named.
TEST(NoticePacer, NamesUpToThreeThenCounts) {
  struct Case {
    std::vector<std::string_view> named;
    std::size_t total;
    std::string want;
  };
  // The last name is joined with "and" only when nobody is left over. Four in all leave 4 - 3 = 1
  // "other", fifty leave 47 "others".
  const std::vector<Case> cases = {
      {{"ann"}, 1, "ann joined"},
      {{"ann", "bob"}, 2, "ann and bob joined"},
      {{"ann", "bob", "cy"}, 3, "ann, bob and cy joined"},
      {{"ann", "bob", "cy"}, 4, "ann, bob, cy and 1 other joined"},
      {{"ann", "bob", "cy"}, 50, "ann, bob, cy and 47 others joined"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoalescedNotice(c.named, c.total, "joined"), c.want);
}

}  // namespace
}  // namespace server::chat
