/*
 * Checks the splitting and joining of host and port, and the parsing of IP literals. Splitting
 * drops the brackets around an IPv6 host and joining puts them back, so the split test joins its
 * results again and compares them with the input. The IP test runs each text through both the
 * parser and the yes-or-no check, which have to agree.
 */
#include "common/host_port.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, TakesAnAddressApartAtItsLastColon) {
  const struct {
    std::string_view address;
    // The host without its brackets, then the port; nullopt means that the address must be
    // refused.
    std::optional<std::pair<std::string_view, std::string_view>> want;
  } cases[] = {
      {"localhost:7347", {{"localhost", "7347"}}},
      {"[::1]:7347", {{"::1", "7347"}}},
      {"[fe80::1%eth0]:1", {{"fe80::1%eth0", "1"}}},
      {"127.0.0.1:", {{"127.0.0.1", ""}}},
      {":7347", {{"", "7347"}}},
      {"localhost:abc", {{"localhost", "abc"}}},  // the port is not checked
      {"[]:1", {{"", "1"}}},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},  // too many colons
      {"a:b:c", std::nullopt},
      {"[::1]", std::nullopt},  // no port
      {"[::1]x:1", std::nullopt},
      {"[::1]:443]", std::nullopt},
      {"[[::1]]:443", std::nullopt},
      {"a]:1", std::nullopt},
      {"a[:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto got = common::SplitHostPort(c.address);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->first);
    EXPECT_EQ(got->port, c.want->second);
    // Joined again, a split address is what it was.
    if (!c.address.starts_with("[]")) {
      // "[]:1" is left out because its host is empty, and an empty host is joined without
      // brackets, as ":1".
      EXPECT_EQ(common::JoinHostPort(got->host, got->port), c.address);
    }
  }
}

TEST(JoinHostPort, BracketsOnlyAHostWithAColon) {
  EXPECT_EQ(common::JoinHostPort("chat.example.com", "7347"), "chat.example.com:7347");
  EXPECT_EQ(common::JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  EXPECT_EQ(common::JoinHostPort("::1", "7347"), "[::1]:7347");
  EXPECT_EQ(common::JoinHostPort("", "7347"), ":7347");
}

TEST(ParseIp, LiteralsOfBothFamiliesAndNothingElse) {
  const struct {
    std::string_view text;
    bool ip;
    bool v4;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"::1", true, false},
      {"fe80::1", true, false},
      {"::ffff:10.0.0.1", true, false},  // written as IPv6
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, false},
      {"localhost", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"256.0.0.1", false, false},
      {"[::1]", false, false},  // brackets belong to addresses, not to literals
      {"", false, false},
      {std::string_view("1.2.3.4\0x", 9), false, false},
      {"1.2.3.4 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = common::ParseIp(c.text);
    EXPECT_EQ(ip.has_value(), c.ip);
    EXPECT_EQ(common::IsIpLiteral(c.text), c.ip);
    if (ip) {
      EXPECT_EQ(ip->v4, c.v4);
    }
  }
  // IPv4 is kept IPv4-mapped, so that both families compare alike.
  const auto a = common::ParseIp("10.1.2.3");
  const auto b = common::ParseIp("::ffff:10.1.2.3");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(a->bytes[12], 10);
  EXPECT_EQ(a->bytes[15], 3);
}

}  // namespace
