// What instances tell each other through NATS, without NATS: subject tokens, the event
// codec fed hostile payloads, and the roster of other instances' members with time passed in.
#include <gtest/gtest.h>

#include <set>

#include "server/chat/hub.hpp"
#include "server/cluster/codec.hpp"
#include "server/cluster/roster.hpp"
#include "server/config/options.hpp"

namespace server::cluster {
namespace {

using chat::Hub;
using chat::Member;
using config::Options;
using config::ParseOptions;

using namespace std::chrono_literals;

TEST(ClusterToken, KeepsOnlySafeBytesAndIsOneToOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev", "dev"},
      {"Dev_ops-2", "Dev_ops-2"},
      {"", "="},
      {"a.b", "a=2Eb"},
      {"*", "=2A"},
      {">", "=3E"},
      {"a b", "a=20b"},
      {"=", "=3D"},
      {"=3D", "=3D3D"},
      {"\u00e9", "=C3=A9"},
      {std::string("a\0b", 3), "a=00b"},
      {"$KV", "=24KV"},
  };
  std::set<std::string> tokens;
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Token(in), out) << in;
    tokens.insert(Token(in));
    for (const char c : Token(in))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '=')
          << in;
  }
  EXPECT_EQ(tokens.size(), cases.size());
  // Keys join room and alias with a dot that neither token can contain.
  EXPECT_NE(AliasKey("a.b", "c"), AliasKey("a", "b.c"));
}

TEST(ClusterPrefix, AcceptsOneSafeToken) {
  for (const char* good : {"murmurino", "chat_2", "a-b"})
    EXPECT_TRUE(ParseOptions({"--nats-prefix", good})) << good;
  const std::vector<std::string> bad = {"", "a.b", "*", ">", "a b", "$JS", std::string(65, 'x')};
  for (const auto& b : bad) EXPECT_FALSE(ParseOptions({"--nats-prefix", b})) << b;
}

TEST(ClusterCodec, RoundTripsEveryKind) {
  const std::string id = "0123456789abcdef";
  std::vector<Event> events(6);
  events[0] = {Event::Kind::kJoin, id, "ann", true, "", {}};
  events[1] = {Event::Kind::kLeave, id, "Ann Lee", false, "", {}};
  events[2] = {Event::Kind::kSay, id, "z\u00f6e", false, "two\nlines: ok", {}};
  events[3] = {Event::Kind::kWho, id, "", false, "", {}};
  events[4] = {Event::Kind::kRoster, id, "", false, "", {{"ann", false}, {"bot", true}}};
  // A stamped message carries its id and time to the other instances' newcomers.
  events[5] = {Event::Kind::kSay, id, "ann", false, "hi", {}, 18446744073709551615u, 1765000000123};
  for (const Event& e : events) {
    const auto d = Decode(Encode(e), 32, 1000);
    ASSERT_TRUE(d) << Encode(e);
    EXPECT_EQ(d->kind, e.kind);
    EXPECT_EQ(d->instance, e.instance);
    EXPECT_EQ(d->alias, e.alias);
    EXPECT_EQ(d->quiet, e.quiet);
    EXPECT_EQ(d->body, e.body);
    EXPECT_EQ(d->roster, e.roster);
    EXPECT_EQ(d->serial, e.serial);
    EXPECT_EQ(d->time_ms, e.time_ms);
  }
  EXPECT_TRUE(Encode(events[5]).starts_with("S " + id + "\n18446744073709551615 1765000000123\n"));
  EXPECT_TRUE(Encode(events[2]).starts_with("M ")) << "unstamped as before";
  const auto fixed = Decode("M 0123456789abcdef\nann\n\xff!", 32, 1000);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->body, "\uFFFD!") << "bodies are made valid UTF-8 as a client's are";
}

TEST(ClusterCodec, DropsMalformedPayloads) {
  const std::string id = "0123456789abcdef";
  const std::vector<std::string> cases = {
      "",
      "M",
      "M " + id,                                         // no line feed after the instance
      "X " + id + "\nann\nhi",                           // unknown kind
      "M 0123456789ABCDEF\nann\nhi",                     // instance not lowercase hex
      "M 0123\nann\nhi",                                 // instance too short
      "M " + id + "\nann",                               // no body line
      "M " + id + "\nmallory: x\nhi",                    // an alias that fakes a sender
      "M " + id + "\n\nhi",                              // empty alias
      "M " + id + "\n" + std::string(33, 'a') + "\nhi",  // alias over the limit
      "M " + id + "\nann\n" + std::string(1001, 'x'),    // body over the limit
      "J " + id + "\nann\nx",                            // neither quiet nor visible
      "J " + id + "\nann",                               // no flag at all
      "L " + id + "\nann\n",                             // a line feed in the alias
      "H " + id + "\nextra",
      "R " + id + "\nvann",                             // last entry unterminated
      "R " + id + "\nxann\n",                           // bad flag
      "R " + id + "\nv\n",                              // empty alias
      "R " + id + "\nvbad\x01\n",                       // control character
      "S " + id + "\nann\nhi",                          // no stamp line
      "S " + id + "\n0 5\nann\nhi",                     // serial 0
      "S " + id + "\n01 5\nann\nhi",                    // leading zero
      "S " + id + "\n1 -5\nann\nhi",                    // negative time
      "S " + id + "\n1 5 \nann\nhi",                    // trailing blank
      "S " + id + "\n18446744073709551616 5\nann\nhi",  // serial overflows
      "S " + id + "\n1 5\nmallory: x\nhi",              // stamped, alias faked
  };
  for (const auto& payload : cases)
    EXPECT_FALSE(Decode(payload, 32, 1000)) << testing::PrintToString(payload);
}

TEST(ClusterClaim, ReadsBackOnlyWhatBelongsUnderItsKey) {
  const std::string id = "0123456789abcdef";
  const std::string value = ClaimValue(id, true, "ann");
  const auto c = ParseClaim(AliasKey("dev", "ann"), value, "dev", 32);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->instance, id);
  EXPECT_TRUE(c->quiet);
  EXPECT_EQ(c->alias, "ann");
  EXPECT_FALSE(ParseClaim(AliasKey("dev", "bob"), value, "dev", 32));
  EXPECT_FALSE(ParseClaim(AliasKey("ops", "ann"), value, "dev", 32));
  EXPECT_FALSE(ParseClaim("dev.ann", "short", "dev", 32));
  EXPECT_FALSE(ParseClaim("dev.mallory=3A=20x", ClaimValue(id, false, "mallory: x"), "dev", 32));
}

TEST(RemoteMembers, TracksMembersByInstanceAndExpiresSilentOnes) {
  RemoteMembers r;
  const auto t0 = RemoteMembers::Clock::time_point{} + 1h;
  EXPECT_TRUE(r.Join("dev", "b", "bob", false, t0));
  EXPECT_FALSE(r.Join("dev", "b", "bob", false, t0)) << "known already";
  EXPECT_TRUE(r.Join("dev", "c", "carl", true, t0));
  EXPECT_TRUE(r.Join("ops", "b", "bea", false, t0));
  EXPECT_EQ(r.Names("dev", 20), (std::vector<std::string>{"bob", "carl"}));
  EXPECT_FALSE(r.Leave("dev", "c", "bob")) << "only its own instance takes a member away";

  // c keeps talking, b goes silent.
  r.Heard("c", t0 + 8s);
  EXPECT_TRUE(r.Expire(t0 + 9s, 10s).empty());
  const auto gone = r.Expire(t0 + 10s, 10s);
  ASSERT_EQ(gone.size(), 2u);
  std::set<std::pair<std::string, std::string>> g;
  for (const auto& c : gone) g.insert({c.room, c.alias});
  EXPECT_EQ(g, (std::set<std::pair<std::string, std::string>>{{"dev", "bob"}, {"ops", "bea"}}));
  EXPECT_EQ(r.Names("dev", 20), (std::vector<std::string>{"carl"}));
  EXPECT_EQ(r.Instances(), 1u);

  // After this instance was cut off itself, nobody is expired for the time it could not hear.
  r.Resume(t0 + 30s);
  EXPECT_TRUE(r.Expire(t0 + 31s, 10s).empty());
}

TEST(RemoteMembers, ReplaceSetsOneInstancesMembersOfARoom) {
  RemoteMembers r;
  const auto t0 = RemoteMembers::Clock::time_point{} + 1h;
  r.Join("dev", "b", "bob", false, t0);
  r.Join("dev", "b", "bill", true, t0);
  r.Join("dev", "c", "carl", false, t0);
  const auto [added, removed] = r.Replace("dev", "b", {{"bob", false}, {"bert", false}}, t0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].alias, "bert");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].alias, "bill");
  EXPECT_TRUE(removed[0].quiet);
  EXPECT_EQ(r.Names("dev", 20), (std::vector<std::string>{"bert", "bob", "carl"}));
  r.Forget("dev");
  EXPECT_TRUE(r.Names("dev", 20).empty());
  EXPECT_EQ(r.Members(), 0u);
}

TEST(RemoteMembers, ReplaceMergesByDifferenceAndLeavesOtherInstancesSeatsAlone) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> told;  // b's members now
    std::vector<std::string> added, removed, names;  // names: first 4 of the room after
  };
  // Before each: b has amy, bob, dan; c has cy, eve.
  const std::vector<Case> cases = {
      {"unchanged",
       {{"dan", false}, {"amy", false}, {"bob", false}},
       {},
       {},
       {"amy", "bob", "cy", "dan"}},
      {"all gone", {}, {}, {"amy", "bob", "dan"}, {"cy", "eve"}},
      {"around c's seats",
       {{"zed", false}, {"bob", false}, {"al", true}, {"cz", false}},
       {"al", "cz", "zed"},
       {"amy", "dan"},
       {"al", "bob", "cy", "cz"}},
      {"c's alias stays c's, a name told twice counts once",
       {{"eve", false}, {"amy", false}, {"amy", false}},
       {},
       {"bob", "dan"},
       {"amy", "cy", "eve"}},
  };
  for (const auto& c : cases) {
    RemoteMembers r;
    const auto t0 = RemoteMembers::Clock::time_point{} + 1h;
    for (const char* a : {"amy", "bob", "dan"}) r.Join("dev", "b", a, false, t0);
    for (const char* a : {"cy", "eve"}) r.Join("dev", "c", a, false, t0);
    r.Doubt("dev");
    const auto [added, removed] = r.Replace("dev", "b", c.told, t0);
    std::vector<std::string> a, d;
    for (const auto& x : added) a.push_back(x.alias);
    for (const auto& x : removed) d.push_back(x.alias);
    EXPECT_EQ(a, c.added) << c.name;
    EXPECT_EQ(d, c.removed) << c.name;
    EXPECT_EQ(r.Names("dev", 4), c.names) << c.name;
    // What b confirmed is no longer in doubt; c's members still are.
    std::vector<std::string> dropped;
    for (const auto& x : r.DropDoubted()) dropped.push_back(x.alias);
    EXPECT_EQ(dropped, (std::vector<std::string>{"cy", "eve"})) << c.name;
  }
}

class Sink : public Member {
 public:
  void Deliver(const wire::SharedFrame& frame) override { frames.push_back(frame->substr(2)); }
  std::vector<std::string> frames;  // payloads of the short frames the hub sends
};

TEST(HubWithRemote, CountsOtherInstancesMembersAsPresent) {
  RemoteMembers r;
  Hub hub(32);
  hub.SetRemote(&r);
  r.Join("dev", "b", "bob", false, RemoteMembers::Clock::now());
  Sink ann;
  EXPECT_EQ(hub.Check("dev", "bob"), "alias already in use in this room");
  EXPECT_EQ(hub.Join(&ann, "dev", "bob", false), "alias already in use in this room");
  EXPECT_EQ(hub.Join(&ann, "dev", "ann", false), std::nullopt);
  EXPECT_EQ(ann.frames, (std::vector<std::string>{"you joined as ann; also here \u2014 bob"}));
  hub.Relay("dev", "bob", "hi");
  hub.AnnounceLeft("dev", "bob");
  hub.Relay("ops", "bob", "not here");
  EXPECT_EQ(ann.frames.back(), "bob left");
  EXPECT_EQ(ann.frames[1], "bob: hi");
  EXPECT_EQ(ann.frames.size(), 3u);
  const auto seat = hub.Leave(&ann, true);
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->room, "dev");
  EXPECT_EQ(seat->alias, "ann");
}

}  // namespace
}  // namespace server::cluster
