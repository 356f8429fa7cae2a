#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

net::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, PicksTheVariableByScheme) {
  const auto env = envOf({{"HTTPS_PROXY", "http://secure:3128"},
                          {"https_proxy", "http://lower:1"},
                          {"http_proxy", "socks5://plain"}});
  auto p = net::ProxyFor(true, "chat.example.com", "7347", env);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "secure");
  EXPECT_EQ((*p)->port, "3128");
  EXPECT_EQ((*p)->kind, net::Proxy::Kind::kHttp);
  p = net::ProxyFor(false, "chat.example.com", "7347", env);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "plain");
  EXPECT_EQ((*p)->port, "1080");
  EXPECT_EQ((*p)->kind, net::Proxy::Kind::kSocks5);
  // Lower case when the upper-case name is unset or empty.
  p = net::ProxyFor(true, "x", "1", envOf({{"HTTPS_PROXY", ""}, {"https_proxy", "lower:9"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "lower");
  EXPECT_EQ((*p)->port, "9");
  p = net::ProxyFor(true, "x", "1", envOf({}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

TEST(ProxyFor, CredentialsArePercentDecodedAndKeptOutOfMessages) {
  auto p = net::ProxyFor(true, "x", "1",
                         envOf({{"HTTPS_PROXY", "http://us%40er:p%3Ass%20w@[::1]:8080"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->user, "us@er");
  EXPECT_EQ((*p)->password, "p:ss w");
  EXPECT_EQ((*p)->host, "::1");
  EXPECT_EQ((*p)->port, "8080");

  p = net::ProxyFor(true, "x", "1", envOf({{"HTTPS_PROXY", "ftp://user:secret@proxy:21"}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "proxy: unknown scheme: ftp");
}

TEST(ProxyFor, LocalhostAndLoopbackAreNeverProxied) {
  const auto env = envOf({{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "ftp://bad"}});
  for (const char* host :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    for (bool tls : {true, false}) {
      auto p = net::ProxyFor(tls, host, "7347", env);
      ASSERT_TRUE(p);  // not even the bad scheme is looked at
      EXPECT_FALSE(*p);
    }
  }
  auto p = net::ProxyFor(true, "10.0.0.1", "7347", env);
  ASSERT_TRUE(p);
  EXPECT_TRUE(*p);
}

TEST(NoProxy, Entries) {
  struct Case {
    std::string no_proxy, host, port;
    bool excluded;
  };
  const Case cases[] = {
      {"*", "anything.example", "1", true},
      {"example.com", "example.com", "1", true},
      {"example.com", "chat.example.com", "1", true},
      {"example.com", "badexample.com", "1", false},
      {".example.com", "example.com", "1", false},
      {".example.com", "chat.example.com", "1", true},
      {"*.example.com", "chat.example.com", "1", true},
      {" other.org , Example.COM ", "chat.example.com", "1", true},
      {"example.com:7347", "example.com", "7347", true},
      {"example.com:7347", "example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "1", true},
      {"10.1.2.3", "10.1.2.4", "1", false},
      {"10.0.0.0/8", "10.200.0.1", "1", true},
      {"10.0.0.0/8", "11.0.0.1", "1", false},
      {"fd00::/8", "fd12::1", "1", true},
      {"[fd00::1]:80", "fd00::1", "80", true},
      {"", "example.com", "1", false},
      {"vm", "vm", "7347", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " / " + c.host);
    EXPECT_EQ(net::NoProxyMatches(c.no_proxy, c.host, c.port), c.excluded);
  }
  const auto env = envOf({{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "example.com"}});
  auto p = net::ProxyFor(true, "chat.example.com", "7347", env);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

}  // namespace
