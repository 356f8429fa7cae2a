// Whose address a connection counts as, behind reverse proxies or not.
#include "server/ops/trusted_proxies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::ops {
namespace {

common::IpAddress ip(std::string_view text) {
  const auto a = common::ParseIp(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(common::IpAddress{});
}

TEST(TrustedProxies, ParsesAddressesAndRanges) {
  const struct {
    const char* list;
    const char* error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1", ""},
      {"127.0.0.1,::1", ""},
      {" 10.0.0.0/8 , fd00::/8 ", ""},
      {"192.0.2.7/24", ""},  // host bits are ignored
      {"0.0.0.0/0", ""},
      {"::/0", ""},
      {"::ffff:10.1.2.3", ""},
      {"", "trusted proxy \"\" is not an IP address or CIDR range"},
      {"10.0.0.1,", "trusted proxy \"\" is not"},
      {"localhost", "trusted proxy \"localhost\" is not"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not"},
      {"::/129", "\"::/129\" is not"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not"},
      {"10.0.0.0/-1", "is not"},
      {"10.0.0.0/8x", "is not"},
      {"[::1]", "is not"},
      {"10.0.0.1:80", "is not"},
      {"10.0.0.1\n,x", "\"10.0.0.1\\n\" is not"},
  };
  for (const auto& c : cases) {
    TrustedProxies t;
    const auto r = t.Add(c.list);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.list << ": " << r.error().Message();
      EXPECT_FALSE(t.Empty());
    } else {
      ASSERT_FALSE(r) << c.list;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      EXPECT_TRUE(t.Empty()) << "a bad list adds nothing: " << c.list;
    }
  }
}

TEST(TrustedProxies, ContainsByRange) {
  TrustedProxies t;
  ASSERT_TRUE(t.Add("127.0.0.1,10.1.0.0/16,192.0.2.200/29"));
  ASSERT_TRUE(t.Add("2001:db8::/32,::1"));
  const struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", false},   {"::ffff:127.0.0.1", true},
      {"10.1.0.0", true},      {"10.1.255.255", true}, {"10.2.0.0", false},
      {"10.0.255.255", false}, {"192.0.2.200", true},  {"192.0.2.207", true},
      {"192.0.2.199", false},  {"192.0.2.208", false}, {"2001:db8:ffff::1", true},
      {"2001:db9::", false},   {"::1", true},          {"::2", false},
      {"::7f00:1", false},  // IPv4-compatible, not mapped: another address
  };
  for (const auto& c : cases) EXPECT_EQ(t.Contains(ip(c.addr)), c.want) << c.addr;
}

TEST(TrustedProxies, ClientIsTheNearestUntrustedHop) {
  TrustedProxies t;
  ASSERT_TRUE(t.Add("127.0.0.1,10.0.0.0/8"));
  const struct {
    const char* peer;
    std::vector<std::string_view> xff;
    const char* want;
  } cases[] = {
      // Not from a proxy: the header is the client's own word and counts for nothing.
      {"198.51.100.9", {"203.0.113.5"}, "198.51.100.9"},
      {"198.51.100.9", {}, "198.51.100.9"},
      // From a proxy.
      {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"::ffff:127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      // What a client put in front is passed over: the proxy appended the real address.
      {"127.0.0.1", {"1.1.1.1, 203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {"1.1.1.1", "203.0.113.5"}, "203.0.113.5"},  // two header lines
      // Chains of trusted proxies are walked through.
      {"127.0.0.1", {"203.0.113.5, 10.0.0.2,10.9.9.9"}, "203.0.113.5"},
      {"127.0.0.1", {"203.0.113.5, 10.0.0.2", "10.9.9.9"}, "203.0.113.5"},
      {"127.0.0.1", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},  // all trusted: the farthest
      // Forms of addresses proxies write.
      {"127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
      {"127.0.0.1", {"[2001:db8::7]:4711"}, "2001:db8::7"},
      {"127.0.0.1", {"[2001:db8::7]"}, "2001:db8::7"},
      {"127.0.0.1", {"203.0.113.5:4711"}, "203.0.113.5"},
      {"127.0.0.1", {"\t203.0.113.5 "}, "203.0.113.5"},
      {"127.0.0.1", {"203.0.113.5,,"}, "203.0.113.5"},
      // Garbage stops the walk at the last address a trusted proxy vouched for.
      {"127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5, 10.0.0.2, _hidden"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5, garbage, 10.0.0.2"}, "10.0.0.2"},
      {"127.0.0.1", {"[203.0.113.5]"}, "127.0.0.1"},
      {"127.0.0.1", {"[2001:db8::7]x"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5:"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5:1:2"}, "127.0.0.1"},
      {"127.0.0.1", {"example.com"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto got = ClientAddress(t, ip(c.peer), c.xff);
    EXPECT_EQ(IpText(got), c.want) << c.peer << " " << (c.xff.empty() ? "" : c.xff.back());
  }
}

TEST(TrustedProxies, HostileHeadersAreWalkedOnlySoFar) {
  TrustedProxies t;
  ASSERT_TRUE(t.Add("10.0.0.0/8"));
  // A thousand trusted hops: the walk stops after kMaxForwardedHops, at the last it trusted.
  std::string chain = "203.0.113.5";
  for (int i = 0; i < 1000; ++i)
    chain += ", 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  std::vector<std::string_view> xff{chain};
  static_assert(kMaxForwardedHops == 32);
  EXPECT_EQ(IpText(ClientAddress(t, ip("10.0.0.1"), xff)), "10.0.3.218");  // hop 968 of 0..999
  // A short chain within the bound is walked to its end.
  std::string short_chain = "203.0.113.5";
  for (std::size_t i = 1; i < kMaxForwardedHops; ++i) short_chain += ",10.0.0.9";
  xff = {short_chain};
  EXPECT_EQ(IpText(ClientAddress(t, ip("10.0.0.1"), xff)), "203.0.113.5");
  // A huge entry is no address.
  const std::string huge = std::string(1 << 20, '1');
  xff = {huge};
  EXPECT_EQ(IpText(ClientAddress(t, ip("10.0.0.1"), xff)), "10.0.0.1");
  // Nor are a million commas anything but empty hops.
  const std::string commas = std::string(1 << 20, ',');
  xff = {commas};
  EXPECT_EQ(IpText(ClientAddress(t, ip("10.0.0.1"), xff)), "10.0.0.1");
}

TEST(TrustedProxies, AddressText) {
  for (const char* text : {"192.0.2.1", "2001:db8::1", "::1", "::"})
    EXPECT_EQ(IpText(ip(text)), text);
  EXPECT_EQ(IpText(ip("::ffff:192.0.2.1")), "192.0.2.1");
}

}  // namespace
}  // namespace server::ops
