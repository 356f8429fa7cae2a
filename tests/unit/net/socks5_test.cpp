#include "net/socks5.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net::Socks5Negotiation;
using Status = Socks5Negotiation::Status;
using namespace std::string_literals;

struct Transcript {
  std::vector<std::string> sent;  // what the client sent before each reply, in order
  Status status = Status::kNeedMore;
  std::string error;
};

// Plays a server that answers each request with the next of `replies`, its bytes arriving in
// pieces of at most `step`, all of them fed even past the end of the negotiation.
Transcript play(Socks5Negotiation n, const std::vector<std::string>& replies, std::size_t step) {
  Transcript t;
  for (const std::string& reply : replies) {
    t.sent.push_back(n.TakeOutput());
    for (std::size_t i = 0; i < reply.size() && t.status != Status::kFailed; i += step)
      t.status = n.Feed(std::string_view(reply).substr(i, step));
    if (t.status != Status::kNeedMore) break;
  }
  t.error = n.Error();
  return t;
}

Socks5Negotiation to(std::string host, std::optional<std::string> user = std::nullopt,
                     std::string password = "") {
  return Socks5Negotiation(std::move(host), 7347, std::move(user), std::move(password));
}

const std::string kNoAuth = "\x05\x00"s;
const std::string kBoundV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1c\xb3"s;
const std::string kGreeting = "\x05\x01\x00"s;
const std::string kConnectByName =
    "\x05\x01\x00\x03\x10"
    "chat.example.com\x1c\xb3"s;

TEST(Socks5Negotiation, RequestsByAddressKind) {
  const struct {
    std::string host;
    std::string request;
  } cases[] = {
      {"chat.example.com", kConnectByName},
      {"10.1.2.3", "\x05\x01\x00\x01\x0a\x01\x02\x03\x1c\xb3"s},
      {"::1", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1c\xb3"s},
      {"1.2.3",
       "\x05\x01\x00\x03\x05"
       "1.2.3\x1c\xb3"s},  // not an address: sent as a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Transcript t = play(to(c.host), {kNoAuth, kBoundV4}, 100);
    EXPECT_EQ(t.status, Status::kOpen) << t.error;
    EXPECT_EQ(t.sent, (std::vector<std::string>{kGreeting, c.request}));
  }
}

TEST(Socks5Negotiation, UserAndPasswordWhenTheServerAsksForThem) {
  const std::string greeting = "\x05\x02\x00\x02"s;
  const std::string auth = "\x01\x04user\x07pa ss:w"s;
  Transcript t =
      play(to("chat.example.com", "user", "pa ss:w"), {"\x05\x02"s, "\x01\x00"s, kBoundV4}, 1);
  EXPECT_EQ(t.status, Status::kOpen) << t.error;
  EXPECT_EQ(t.sent, (std::vector<std::string>{greeting, auth, kConnectByName}));
  // Servers that answer the sub-negotiation with version 5.
  EXPECT_EQ(play(to("h", "user", "pw"), {"\x05\x02"s, "\x05\x00"s, kBoundV4}, 1).status,
            Status::kOpen);
  // A server that wants no authentication after all.
  t = play(to("chat.example.com", "user", "pw"), {kNoAuth, kBoundV4}, 1);
  EXPECT_EQ(t.status, Status::kOpen) << t.error;
  EXPECT_EQ(t.sent, (std::vector<std::string>{greeting, kConnectByName}));
}

TEST(Socks5Negotiation, FailuresHaveFixedTexts) {
  const std::string user256(256, 'u');
  const struct {
    Socks5Negotiation n;
    std::vector<std::string> replies;
    std::string error;
  } cases[] = {
      {to("h"), {"\x04\x00"s}, "not a SOCKS5 server"},
      {to("h"), {"HTTP/1.1 400 \x1b[31mBad Request\r\n\r\n"s}, "not a SOCKS5 server"},
      {to("h"), {"\x05\xff"s}, "no acceptable authentication method"},
      {to("h"), {"\x05\x02"s}, "no acceptable authentication method"},  // we have no user
      {to("h", "user", "pw"), {"\x05\x02"s, "\x01\x01"s}, "user name or password refused"},
      {to("h", user256, "pw"), {"\x05\x02"s}, "user name or password longer than 255 bytes"},
      {to("h", "user", user256), {"\x05\x02"s}, "user name or password longer than 255 bytes"},
      {to(std::string(256, 'h')), {kNoAuth}, "host name longer than 255 bytes"},
      {to("h"), {kNoAuth, "\x04\x00\x00\x01\0\0\0\0\0\0"s}, "not a SOCKS5 server"},
      {to("h"), {kNoAuth, "\x05\x00\x00\x05"s}, "unknown address type in the reply"},
      {to("h"), {kNoAuth, "\x05\x00\x00\x00"s}, "unknown address type in the reply"},
      // Bytes the server sends early or past its reply.
      {to("h"), {kNoAuth + "\x05"}, "unexpected data after the reply"},
      {to("h"), {kNoAuth, kBoundV4 + "x"}, "unexpected data after the reply"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {1u, 3u, 1000u}) {
      SCOPED_TRACE(testing::Message() << c.error << ", reads of " << step);
      const Transcript t = play(c.n, c.replies, step);
      EXPECT_EQ(t.status, Status::kFailed);
      EXPECT_EQ(t.error, c.error);
    }
  }
}

TEST(Socks5Negotiation, EveryReplyCodeIsNamed) {
  const std::string names[] = {"",
                               "general failure",
                               "connection not allowed by ruleset",
                               "network unreachable",
                               "host unreachable",
                               "connection refused",
                               "TTL expired",
                               "command not supported",
                               "address type not supported",
                               "reply 9"};
  for (int code = 1; code <= 255; ++code) {
    SCOPED_TRACE(code);
    const std::string reply = "\x05"s + static_cast<char>(code) + "\x00\x01\0\0\0\0\0\0"s;
    const Transcript t = play(to("::1"), {kNoAuth, reply}, 2);
    EXPECT_EQ(t.status, Status::kFailed);
    const std::string why = code < 10 ? names[code] : "reply " + std::to_string(code);
    EXPECT_EQ(t.error, "connect to [::1]:7347: " + why);
  }
}

TEST(Socks5Negotiation, ReadsTheBoundAddressOfEveryTypeAndNoByteMore) {
  const std::string replies[] = {
      "\x05\x00\x00\x01\x0a\x00\x00\x01\x00\x50"s,
      "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s,
      "\x05\x00\x00\x03\x0bproxy.local\x00\x50"s,
      "\x05\x00\x00\x03\x00\x00\x50"s,  // an empty name
      "\x05\x00\x00\x03\xff"s + std::string(255, 'n') + "\x00\x50"s,
  };
  for (const std::string& reply : replies) {
    for (const std::size_t step : {1u, 2u, 5u, 1000u}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(reply.substr(0, 8)) << ", reads of " << step);
      EXPECT_EQ(play(to("h"), {kNoAuth, reply}, step).status, Status::kOpen);
      // One byte short is not enough.
      EXPECT_EQ(play(to("h"), {kNoAuth, reply.substr(0, reply.size() - 1)}, step).status,
                Status::kNeedMore);
    }
    // Reading what it says it needs takes the reply exactly, in few reads.
    Socks5Negotiation n = to("h");
    (void)n.TakeOutput();
    EXPECT_EQ(n.Need(), 2u);
    EXPECT_EQ(n.Feed(kNoAuth), Status::kNeedMore);
    (void)n.TakeOutput();
    std::size_t reads = 0;
    std::string_view rest = reply;
    Status status = Status::kNeedMore;
    while (n.Need() > 0) {
      const std::size_t k = n.Need();
      ASSERT_LE(k, rest.size());
      status = n.Feed(rest.substr(0, k));
      rest.remove_prefix(k);
      ++reads;
    }
    EXPECT_EQ(status, Status::kOpen);
    EXPECT_TRUE(rest.empty());
    EXPECT_LE(reads, 3u);
  }
}

}  // namespace
