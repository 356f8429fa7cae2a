// Per-address limits with time passed in: who gets a place, in a burst too, and how IPv6
// clients are counted.
#include "server/chat/address_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::chat {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0{};
const std::string kTooMany = "too many connections from your address";
const std::string kTooOften =
    "too many connection attempts from your address; try again in a minute";

TEST(AddressLimits, CountsIpv6ClientsByTheirSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"?", "?"},
  };
  for (const auto& [addr, key] : cases) EXPECT_EQ(AddressLimits::Key(addr), key) << addr;
}

// One step against limits of 3 places and 6 requests a minute: a connection arrives, asks to
// join, or ends.
struct Step {
  enum Op { kConnect, kTake, kEndPlaced, kEndUnplaced } op;
  std::string addr;
  Clock::duration at;
  std::string want;  // for kTake: "" when it gets a place, else the 429 text; kConnect: "no"
};

void run(const std::string& name, const std::vector<Step>& steps) {
  AddressLimits limits(3, 6);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string where = name + ", step " + std::to_string(i + 1);
    switch (s.op) {
      case Step::kConnect:
        EXPECT_EQ(limits.Connected(s.addr, t0 + s.at) ? "" : "no", s.want) << where;
        break;
      case Step::kTake:
        EXPECT_EQ(limits.Take(s.addr, t0 + s.at).value_or(""), s.want) << where;
        break;
      case Step::kEndPlaced:
        limits.Disconnected(s.addr, true);
        break;
      case Step::kEndUnplaced:
        limits.Disconnected(s.addr, false);
        break;
    }
  }
}

TEST(AddressLimits, AdmitsUpToTheLimitAndRefusesPastItAlsoInABurst) {
  const std::string a = "10.0.0.1";
  using S = Step;
  run("a burst of four", {{S::kConnect, a, 0s, ""},
                          {S::kConnect, a, 0s, ""},
                          {S::kConnect, a, 0s, ""},
                          {S::kConnect, a, 0s, ""},
                          {S::kTake, a, 0s, ""},
                          {S::kTake, a, 0s, ""},
                          {S::kTake, a, 0s, ""},
                          {S::kTake, a, 0s, kTooMany},
                          {S::kTake, "10.0.0.2", 0s, ""}});
  run("a place is free again when its connection ends", {{S::kTake, a, 0s, ""},
                                                         {S::kTake, a, 0s, ""},
                                                         {S::kTake, a, 0s, ""},
                                                         {S::kTake, a, 0s, kTooMany},
                                                         {S::kEndUnplaced, a, 0s, ""},
                                                         {S::kTake, a, 0s, kTooMany},
                                                         {S::kEndPlaced, a, 0s, ""},
                                                         {S::kTake, a, 0s, ""}});
  run("one /64 shares the places", {{S::kTake, "2001:db8::1", 0s, ""},
                                    {S::kTake, "2001:db8::2", 0s, ""},
                                    {S::kTake, "2001:db8::3", 0s, ""},
                                    {S::kTake, "2001:db8::4", 0s, kTooMany},
                                    {S::kTake, "2001:db8:0:1::4", 0s, ""},
                                    {S::kEndPlaced, "2001:db8::2", 0s, ""},
                                    {S::kTake, "2001:db8::4", 0s, ""}});
  run("requests per minute", {{S::kTake, a, 0s, ""},
                              {S::kEndPlaced, a, 1s, ""},
                              {S::kTake, a, 2s, ""},
                              {S::kEndPlaced, a, 3s, ""},
                              {S::kTake, a, 4s, ""},
                              {S::kEndPlaced, a, 4s, ""},
                              {S::kTake, a, 5s, ""},
                              {S::kEndPlaced, a, 5s, ""},
                              {S::kTake, a, 6s, ""},
                              {S::kTake, a, 7s, ""},
                              {S::kEndPlaced, a, 8s, ""},
                              {S::kTake, a, 9s, kTooOften},
                              {S::kTake, a, 61s, ""}});
  std::vector<Step> hopeless(6, {S::kConnect, a, 0s, ""});
  const std::vector<Step> rest = {
      {S::kConnect, a, 0s, "no"},  // six open
      {S::kEndUnplaced, a, 0s, ""}, {S::kEndUnplaced, a, 0s, ""},
      {S::kConnect, a, 0s, ""},     {S::kConnect, a, 0s, ""},
      {S::kEndUnplaced, a, 0s, ""}, {S::kEndUnplaced, a, 0s, ""},
      {S::kEndUnplaced, a, 0s, ""}, {S::kEndUnplaced, a, 0s, ""},
      {S::kConnect, a, 0s, ""},     {S::kConnect, a, 0s, ""},
      {S::kConnect, a, 0s, ""},     {S::kConnect, a, 0s, "no"},  // thirteen within the minute
      {S::kConnect, a, 60s, ""},
  };
  hopeless.insert(hopeless.end(), rest.begin(), rest.end());
  run("far past the limits a connection is not worth a reply", hopeless);
}

TEST(AddressLimits, ForgetsQuietAddresses) {
  AddressLimits limits(3, 6);
  ASSERT_TRUE(limits.Connected("10.0.0.1", t0));
  ASSERT_EQ(limits.Take("10.0.0.1", t0), std::nullopt);
  ASSERT_TRUE(limits.Connected("10.0.0.2", t0));
  limits.Disconnected("10.0.0.2", false);
  limits.Sweep(t0 + 61s);
  EXPECT_EQ(limits.Size(), 1u) << "an open connection keeps its address";
  limits.Disconnected("10.0.0.1", true);
  limits.Sweep(t0 + 62s);
  EXPECT_EQ(limits.Size(), 0u);
}

}  // namespace
}  // namespace server::chat
