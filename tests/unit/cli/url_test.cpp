/*
 * Checks how client options become the URL that is dialled, and the two encoders for its host and
 * query. One helper fills the options, defaulting to a local address with TLS, so the query table
 * varies just the alias, the room and the screen mode. The encoders are also called directly, with
 * hosts and key orders that the URL tests do not reach.
 */
#include "cli/url.hpp"

#include <gtest/gtest.h>

namespace {

cli::Options options(std::string alias, std::string room, bool full_screen,
                     std::string address = "localhost:7347", bool tls = true) {
  cli::Options o;
  o.address = std::move(address);
  o.alias = std::move(alias);
  o.room = std::move(room);
  o.full_screen = full_screen;
  o.tls = tls;
  return o;
}

TEST(DialUrl, QueryEncoding) {
  struct Case {
    std::string alias, room;
    bool full_screen;
    std::string query;
  };
  // "mode=pipe" is expected exactly when full_screen is false. A space becomes "+", so a real "+"
  // has to become %2B. Non-ASCII text is escaped byte by byte: ë is C3 AB, hence %C3%AB. An empty
  // alias keeps its key.
  const Case cases[] = {
      {"alice", "local", true, "alias=alice&room=local"},
      {"alice", "local", false, "alias=alice&mode=pipe&room=local"},
      {"Ann Lee", "dev ops", true, "alias=Ann+Lee&room=dev+ops"},
      {"zo\xc3\xab", "c++ & co", true, "alias=zo%C3%AB&room=c%2B%2B+%26+co"},
      {"alice", "100%", true, "alias=alice&room=100%25"},
      {"", "a/b?c=d#e", true, "alias=&room=a%2Fb%3Fc%3Dd%23e"},
      {"-._~", "=&+", false, "alias=-._~&mode=pipe&room=%3D%26%2B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(cli::DialUrl(options(c.alias, c.room, c.full_screen)),
              "wss://localhost:7347/ws?" + c.query);
  }
}

TEST(DialUrl, WholeUrls) {
  EXPECT_EQ(cli::DialUrl(options("alice", "local", true)),
            "wss://localhost:7347/ws?alias=alice&room=local");
  EXPECT_EQ(cli::DialUrl(options("alice", "local", false, "[::1]:7347", false)),
            "ws://[::1]:7347/ws?alias=alice&mode=pipe&room=local");
}

TEST(EscapeHost, KeepsHostCharactersAndEscapesTheRest) {
  // In a host a space becomes %20, not "+" as in the query. "/", "?", "#" and "@" are escaped
  // because they would otherwise end or split the host part of the URL.
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:7347", "localhost:7347"},
      {"[fe80::1]:443", "[fe80::1]:443"},
      {"192.0.2.10:7347", "192.0.2.10:7347"},
      {"a-b_c~d!$&'()*+,;=<>\":1", "a-b_c~d!$&'()*+,;=<>\":1"},
      {"a b/c?d#e@f%g:1", "a%20b%2Fc%3Fd%23e%40f%25g:1"},
      {"h\xc3\xa9:1", "h%C3%A9:1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cli::EscapeHost(in), out);
}

TEST(EncodeQuery, SortsByKeyBytes) {
  EXPECT_EQ(cli::EncodeQuery({{"room", "r"}, {"mode", "pipe"}, {"alias", "a"}}),
            "alias=a&mode=pipe&room=r");
  // "B" is 0x42 and "b" is 0x62, so the capital goes first; a sort that ignores case could not
  // promise this.
  EXPECT_EQ(cli::EncodeQuery({{"b", "1"}, {"B", "2"}}), "B=2&b=1");
}

}  // namespace
