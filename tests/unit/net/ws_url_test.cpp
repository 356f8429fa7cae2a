#include "net/ws_url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseWsUrl, TakesTheUrlApart) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
  };
  const Case cases[] = {
      {"wss://localhost:7347/ws?alias=alice&room=local", true, "localhost", "7347",
       "localhost:7347", "/ws?alias=alice&room=local"},
      {"ws://[::1]:7347/ws?alias=a&mode=pipe&room=b", false, "::1", "7347", "[::1]:7347",
       "/ws?alias=a&mode=pipe&room=b"},
      {"wss://example.com", true, "example.com", "443", "example.com", "/"},
      {"ws://example.com/ws", false, "example.com", "80", "example.com", "/ws"},
      {"ws://h\xc3%A9:1/ws#frag", false, "h\xc3\xa9", "1", "h\xc3\xa9:1", "/ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = net::ParseWsUrl(c.url);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseWsUrl, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://localhost:abc/ws",
       R"(parse "wss://localhost:abc/ws": invalid port ":abc" after host)"},
      {"wss://[::1]x/ws", R"(parse "wss://[::1]x/ws": invalid port "x" after host)"},
      {"wss://[::1/ws", R"(parse "wss://[::1/ws": missing ']' in host)"},
      {"wss://a%20b:1/ws", R"(parse "wss://a%20b:1/ws": invalid URL escape "%20")"},
      {"wss://a%2:1/ws", R"(parse "wss://a%2:1/ws": invalid URL escape "%2")"},
      {"wss://a b:1/ws", R"(parse "wss://a b:1/ws": invalid character " " in host name)"},
      {"wss://:7347/ws", R"(parse "wss://:7347/ws": missing host)"},
      {"wss://localhost:/ws", "dial tcp localhost:: missing port in address"},
      {"wss://localhost:70000/ws", "dial tcp localhost:70000: invalid port"},
      {"http://localhost/ws", "malformed ws or wss URL"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto u = net::ParseWsUrl(url);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), message);
  }
}

}  // namespace
