// The rooms without sockets: who is told what when members join, speak and leave, and what
// the rooms' subscribers hear.
#include "server/chat/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace server::chat {
namespace {

// A member that keeps the text of every frame it is handed, without the WebSocket header, so tests
// can compare plain lines.
class Sink : public Member {
 public:
  void Deliver(const wire::SharedFrame& frame) override {
    // Frames the hub sends are short text frames: two bytes of header (or four).
    const auto len = static_cast<unsigned char>((*frame)[1]);
    // A second byte of 126 means that the real length follows in two more bytes, so the text
    // starts at byte 4; for shorter lines it starts at byte 2. There is no mask to skip, as
    // servers send their frames unmasked.
    frames.push_back(frame->substr(len == 126 ? 4 : 2));
  }
  std::vector<std::string> frames;
};

// Plays the members seated on other instances. They are all in one room, and for other rooms it
// answers as if nobody were there.
class Others : public RemoteSeats {
 public:
  bool Has(const std::string& room, std::string_view alias) const override {
    if (room != room_) return false;
    for (const auto& n : names_)
      if (n == alias) return true;
    return false;
  }
  std::vector<std::string> Names(const std::string& room, std::size_t most) const override {
    if (room != room_) return {};
    // The smaller of the two bounds keeps the end iterator inside the list when fewer names exist
    // than were asked for.
    return {names_.begin(), names_.begin() + static_cast<long>(std::min(most, names_.size()))};
  }
  std::size_t Count(const std::string& room) const override {
    return room == room_ ? names_.size() : 0;
  }
  std::string room_ = "dev";
  std::vector<std::string> names_;
};

// Writes events of all kinds into one list, so a test checks their order as well as their content.
class Recorder : public RoomEvents {
 public:
  void Joined(const Seated& s) override { heard.push_back("join " + s.room + "/" + s.alias); }
  void Left(const Seated& s) override { heard.push_back("leave " + s.room + "/" + s.alias); }
  void Said(const Seated& s, std::string_view body) override {
    heard.push_back("say " + s.room + "/" + s.alias + " " + std::string(body));
  }
  void Relayed(const std::string& room, std::size_t recipients) override {
    heard.push_back("relayed " + room + " to " + std::to_string(recipients));
  }
  std::vector<std::string> heard;
};

// Builds the expected name list: names("l", 1, 3) gives "l1, l2, l3". The separator is left out
// while the result is still empty.
std::string names(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ", ") + prefix + std::to_string(i);
  return out;
}

// A member that keeps the stamp each message came with.
class StampedSink : public Sink {
 public:
  // Passes the frame on to Deliver so that it is kept like any other. What arrives through Deliver
  // directly leaves no stamp, which is how the test tells the two apart.
  void DeliverSaid(const wire::SharedFrame& frame, const Stamp& stamp) override {
    Deliver(frame);
    stamps.push_back(stamp.serial);
  }
  std::vector<std::uint64_t> stamps;
};

// Each message said here is stamped before any member receives it, members and subscribers
// get the same stamp and the line as delivered; relayed ones keep the stamp they came with;
// notices have none.
TEST(Hub, StampsEveryMessageBeforeDeliveringIt) {
  // Listens to Delivered, which brings the body as sent, the line as members saw it and the stamp,
  // and ignores the other events.
  struct Lines : public RoomEvents {
    void Joined(const Seated&) override {}
    void Left(const Seated&) override {}
    void Said(const Seated&, std::string_view) override {}
    void Delivered(const Seated& s, std::string_view body, std::string_view line,
                   const Stamp& stamp) override {
      heard.push_back(s.room + "|" + std::string(body) + "|" + std::string(line) + "|" +
                      std::to_string(stamp.origin) + "/" + std::to_string(stamp.serial) + "/" +
                      std::to_string(stamp.time_ms));
    }
    std::vector<std::string> heard;
  } lines;
  Hub hub(32);
  std::uint64_t serial = 0;
  // Serial and time move together, so the first message gets 7/1/1001 and the second 7/2/1002. A
  // stamp drawn twice for one message would show as a gap.
  hub.SetStamper([&] { return Stamp{7, ++serial, 1000 + static_cast<std::int64_t>(serial)}; });
  hub.Subscribe(&lines);
  StampedSink ann, bob;
  ASSERT_EQ(hub.Join(&ann, "dev", "ann", false), std::nullopt);
  ASSERT_EQ(hub.Join(&bob, "dev", "bob", false), std::nullopt);
  // The stray byte is not valid UTF-8: subscribers get it untouched in the body, while the line
  // carries U+FFFD in its place.
  hub.Say(&ann, "hi \xff");
  hub.Say(&bob, "yo");
  const Stamp relayed{9, 41, 5};
  hub.Relay("dev", "cy", "from afar", &relayed);
  // Without a stamp the line still reaches the members, but through Deliver, so it adds nothing to
  // their stamps.
  hub.Relay("dev", "dee", "unstamped");
  // A speaker does not get their own message back: bob has serial 1 from ann and ann has 2 from
  // bob. Both have the relayed 41, which was not stamped anew.
  EXPECT_EQ(bob.stamps, (std::vector<std::uint64_t>{1, 41}));
  EXPECT_EQ(ann.stamps, (std::vector<std::uint64_t>{2, 41}));
  EXPECT_EQ(ann.frames.back(), "dee: unstamped");
  EXPECT_EQ(lines.heard, (std::vector<std::string>{"dev|hi \xff|ann: hi \uFFFD|7/1/1001",
                                                   "dev|yo|bob: yo|7/2/1002"}))
      << "relayed messages are another instance's to keep";
}

TEST(Hub, WelcomesANewcomerWithTheFirstTwentyNamesAndACountOfTheRest) {
  struct Case {
    int local;
    int remote;
    std::string want;
  };
  // Members here are named before those elsewhere, and twenty names is the limit for both
  // together. With 18 here and 5 elsewhere there is room for r1 and r2, and 23 - 20 = 3 remain;
  // with 300 and 7 it is 307 - 20 = 287.
  const std::vector<Case> cases = {
      {0, 0, "you joined as new; nobody else is here yet"},
      {2, 0, "you joined as new; also here \u2014 " + names("l", 1, 2)},
      {0, 3, "you joined as new; also here \u2014 " + names("r", 1, 3)},
      {20, 0, "you joined as new; also here \u2014 " + names("l", 1, 20)},
      {21, 0, "you joined as new; also here \u2014 " + names("l", 1, 20) + " and 1 more"},
      {18, 5,
       "you joined as new; also here \u2014 " + names("l", 1, 18) + ", " + names("r", 1, 2) +
           " and 3 more"},
      {300, 7, "you joined as new; also here \u2014 " + names("l", 1, 20) + " and 287 more"},
  };
  for (const auto& c : cases) {
    Hub hub(32);
    Others others;
    for (int i = 1; i <= c.remote; ++i) others.names_.push_back("r" + std::to_string(i));
    hub.SetRemote(&others);
    // The hub is given the addresses of these sinks, so the vector gets its full size before the
    // first join.
    std::vector<Sink> sinks(static_cast<std::size_t>(c.local));
    // Every second member joins quietly, which shows that quiet ones are named and counted in the
    // welcome too.
    for (int i = 1; i <= c.local; ++i)
      ASSERT_EQ(hub.Join(&sinks[static_cast<std::size_t>(i - 1)], "dev", "l" + std::to_string(i),
                         i % 2 == 0),
                std::nullopt);
    Sink newcomer;
    ASSERT_EQ(hub.Join(&newcomer, "dev", "new", false), std::nullopt);
    // The newcomer gets the welcome and no notice of their own join. The check must stop the test
    // here, since the next line reads the first frame.
    ASSERT_EQ(newcomer.frames.size(), 1u);
    EXPECT_EQ(newcomer.frames[0], c.want) << c.local << " here, " << c.remote << " elsewhere";
  }
}

TEST(Hub, FindsSeatsByMemberAndByAliasAndTellsTheOthers) {
  // The hub's argument is the longest alias it takes: "toolongalias" has twelve characters and is
  // refused below.
  Hub hub(8);
  Sink ann, bob, pipe, other;
  EXPECT_EQ(hub.Join(&ann, "dev", "ann", false), std::nullopt);
  EXPECT_EQ(hub.Join(&bob, "dev", "bob", false), std::nullopt);
  EXPECT_EQ(hub.Join(&pipe, "dev", "pipe", true), std::nullopt);
  EXPECT_EQ(hub.Join(&other, "ops", "ann", false), std::nullopt) << "another room";
  EXPECT_EQ(hub.Check("dev", "bob"), "alias already in use in this room");
  EXPECT_EQ(hub.Join(&other, "dev", "toolongalias", false), "alias is longer than 8 characters");
  // The rooms are dev and ops; the refused join has not changed their number.
  EXPECT_EQ(hub.Rooms(), 2u);

  hub.Say(&bob, "hi \xFF");
  hub.Say(&other, "elsewhere");
  // Leave returns the seat that was given up, and nothing for a member who has none, as the second
  // call shows.
  EXPECT_EQ(hub.Leave(&pipe, true)->alias, "pipe");
  EXPECT_EQ(hub.Leave(&pipe, true), std::nullopt) << "gone already";
  const auto gone = hub.Leave(&bob, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->room, "dev");
  EXPECT_EQ(hub.Check("dev", "bob"), std::nullopt) << "a leave frees the alias";
  EXPECT_EQ(hub.Members("dev"), (std::vector<std::pair<std::string, bool>>{{"ann", false}}));
  // With false the leave goes untold. Ann was the last one in dev, so only ops remains.
  hub.Leave(&ann, false);
  EXPECT_EQ(hub.Rooms(), 1u) << "an empty room vanishes";

  EXPECT_EQ(ann.frames,
            (std::vector<std::string>{"you joined as ann; nobody else is here yet", "bob joined",
                                      "bob: hi \xEF\xBF\xBD", "bob left"}))
      << "quiet members come and go unannounced";
  EXPECT_EQ(bob.frames, (std::vector<std::string>{"you joined as bob; also here \u2014 ann"}));
  // A quiet member gets no welcome, but hears what is said while it is there.
  EXPECT_EQ(pipe.frames, (std::vector<std::string>{"bob: hi \xEF\xBF\xBD"}));
  EXPECT_EQ(other.frames.size(), 1u) << "nothing from the other room";
}

TEST(Hub, SubscribersHearJoinsLeavesMessagesAndHowManyHereGotWhatOtherInstancesSaid) {
  Hub hub(32);
  Recorder rec;
  hub.Subscribe(&rec);
  Sink ann, bob;
  hub.Join(&ann, "dev", "ann", false);
  hub.Join(&bob, "dev", "bob", true);
  // Bob is refused because the alias is taken, and subscribers must hear nothing of a join that
  // failed.
  EXPECT_NE(hub.Join(&bob, "dev", "ann", false), std::nullopt);
  hub.Say(&ann, "x\xC0y");
  hub.Relay("dev", "carl", "from elsewhere");
  // A relay to a room with no members here raises no event, not even one with zero recipients.
  hub.Relay("nobody-here", "carl", "unheard");
  // This reaches the members as a line but not the subscribers: they hear of leaves on this
  // instance only.
  hub.AnnounceLeft("dev", "carl");
  // The false keeps the notice from bob, yet subscribers are told of the leave all the same.
  hub.Leave(&ann, false);
  // Bob's leave comes after this and must be missing from rec.heard.
  hub.Unsubscribe(&rec);
  hub.Leave(&bob, true);
  EXPECT_EQ(rec.heard,
            (std::vector<std::string>{"join dev/ann", "join dev/bob", "say dev/ann x\xC0y",
                                      "relayed dev to 2", "leave dev/ann"}));
  EXPECT_EQ(bob.frames,
            (std::vector<std::string>{"ann: x\xEF\xBF\xBDy", "carl: from elsewhere", "carl left"}));
}

TEST(Hub, StormsOfJoinsHereAndElsewhereAreToldInOneLineWhenTheAlarmRings) {
  Hub::Clock::time_point now{};
  // The hub reads the test's own variable as its clock, so adding to it is how time passes.
  Hub hub(32, [&now] { return now; });
  std::vector<Hub::Clock::time_point> alarms;
  hub.SetAlarm([&](Hub::Clock::time_point at) { alarms.push_back(at); });
  Sink obs;
  hub.Join(&obs, "dev", "obs", false);
  // Puts obs's own join well outside the one-second window, so that the storm's window starts with
  // l1.
  now += std::chrono::seconds(5);
  const auto storm = now;
  std::vector<Sink> here(12);
  // The joins fall at 10 ms to 120 ms after storm, with r1 right after l6. Joins from elsewhere
  // count towards the same limit of ten: l1 to l6, r1 and l7 to l9 are told at once, while l10,
  // l11, l12 and r2 wait.
  for (std::size_t i = 0; i < here.size(); ++i) {
    now += std::chrono::milliseconds(10);
    hub.Join(&here[i], "dev", "l" + std::to_string(i + 1), false);
    if (i == 5) hub.AnnounceJoined("dev", "r1");
  }
  hub.AnnounceJoined("dev", "r2");
  hub.AnnounceJoined("ops", "r3");  // nobody here in that room
  Sink pipe;
  // A quiet join gives no notice, so it is not counted among the waiting ones.
  hub.Join(&pipe, "dev", "pipe", true);
  // The window opened with l1 at 10 ms and lasts a second, hence 1010 ms. One alarm is asked for,
  // however many notices wait.
  ASSERT_EQ(alarms, (std::vector<Hub::Clock::time_point>{storm + std::chrono::milliseconds(1010)}));
  std::vector<std::string> want{"you joined as obs; nobody else is here yet"};
  for (int i = 1; i <= 6; ++i) want.push_back("l" + std::to_string(i) + " joined");
  want.push_back("r1 joined");
  for (int i = 7; i <= 9; ++i) want.push_back("l" + std::to_string(i) + " joined");
  EXPECT_EQ(obs.frames, want);
  // Flush goes by the instant it is given; the test's clock still stands at the last join.
  hub.Flush(alarms[0] - std::chrono::milliseconds(1));
  EXPECT_EQ(obs.frames.size(), want.size()) << "not before its time";
  hub.Flush(alarms[0]);
  want.push_back("l10, l11, l12 and 1 other joined");
  EXPECT_EQ(obs.frames, want);
  EXPECT_EQ(here[0].frames.back(), want.back()) << "those who came in the storm hear it too";
  EXPECT_EQ(alarms.size(), 1u) << "nothing more to wait for";
}

}  // namespace
}  // namespace server::chat
