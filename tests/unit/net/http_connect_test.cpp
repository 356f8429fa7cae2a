#include "net/http_connect.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using net::HttpConnectReply;
using Status = HttpConnectReply::Status;

struct Outcome {
  Status status;
  std::string error;
};

// Feeds `answer` in pieces of `step` bytes, as reads deliver it, until the reply fails.
Outcome feed(std::string_view answer, std::size_t step) {
  HttpConnectReply reply("chat.example.com:7347");
  Status status = Status::kNeedMore;
  // Past an open tunnel too: bytes there are a fault.
  for (std::size_t i = 0; i < answer.size() && status != Status::kFailed; i += step)
    status = reply.Feed(answer.substr(i, step));
  return {status, reply.Error()};
}

TEST(HttpConnectRequest, NamesTheTargetTwiceAndAuthorizesOnlyWithAUser) {
  EXPECT_EQ(net::HttpConnectRequest("chat.example.com:7347", std::nullopt, ""),
            "CONNECT chat.example.com:7347 HTTP/1.1\r\nHost: chat.example.com:7347\r\n\r\n");
  EXPECT_EQ(net::HttpConnectRequest("[::1]:443", std::string("Aladdin"), "open sesame"),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnectReply, AnswersWhateverTheReadSizes) {
  const std::string long_status = "HTTP/1.1 502 " + std::string(600, 'x') + "\r\n\r\n";
  const std::string full_head =
      "HTTP/1.1 200 OK\r\nX: " + std::string(HttpConnectReply::kMaxHead - 24, 'y') + "\r\n\r\n";
  ASSERT_EQ(full_head.size(), HttpConnectReply::kMaxHead);
  const struct {
    std::string answer;
    Status status;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", Status::kOpen, ""},
      {"HTTP/1.0 200 OK\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", Status::kOpen, ""},
      {"HTTP/1.1 200\r\n\r\n", Status::kOpen, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", Status::kOpen, ""},  // any 2xx opens the tunnel
      {"HTTP/1.1 200 OK\n\n", Status::kOpen, ""},              // bare line feeds
      {"HTTP/1.1 200 OK\r\nVia: a\n\r\n", Status::kOpen, ""},
      {full_head, Status::kOpen, ""},
      // Not yet complete.
      {"", Status::kNeedMore, ""},
      {"HTTP/1.1 200 OK\r\n", Status::kNeedMore, ""},
      {"HTTP/1.1 200 OK\r\n\r", Status::kNeedMore, ""},
      // Refusals show the status after the version.
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       Status::kFailed, "CONNECT chat.example.com:7347: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", Status::kFailed,
       "CONNECT chat.example.com:7347: 403 Forbidden"},
      {"HTTP/1.1 2000 OK\r\n\r\n", Status::kFailed, "CONNECT chat.example.com:7347: 2000 OK"},
      {"HTTP/1.1 20x OK\r\n\r\n", Status::kFailed, "CONNECT chat.example.com:7347: 20x OK"},
      // Wrong versions and answers that are not HTTP.
      {"HTTP/2 200\r\n\r\n", Status::kFailed, "CONNECT chat.example.com:7347: 200"},
      {"HTTP/0.9 200 OK\r\n\r\n", Status::kFailed, "CONNECT chat.example.com:7347: 200 OK"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", Status::kFailed,
       "CONNECT chat.example.com:7347: SSH-2.0-OpenSSH_9.2"},
      // The proxy's words reach the terminal escaped.
      {"HTTP/1.1 403 \x1b[2J\x1b]0;owned\x07\rok\x7f\r\n\r\n", Status::kFailed,
       "CONNECT chat.example.com:7347: 403 \\x1b[2J\\x1b]0;owned\\x07\\x0dok\\x7f"},
      {"HTTP/1.1 403 \xc2\x9b"
       "31m \xff caf\xc3\xa9\r\n\r\n",
       Status::kFailed, "CONNECT chat.example.com:7347: 403 \\u009b31m \\xff caf\xc3\xa9"},
      // A long status is cut to 512 bytes.
      {long_status, Status::kFailed, "CONNECT chat.example.com:7347: 502 " + std::string(508, 'x')},
      // Bytes after the head would be lost; after a refusal they are its body.
      {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", Status::kFailed,
       "unexpected data after the answer"},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\nnope!", Status::kFailed,
       "CONNECT chat.example.com:7347: 401 Unauthorized"},
      // Oversized heads.
      {std::string(HttpConnectReply::kMaxHead + 1, 'a'), Status::kFailed,
       "answer head longer than 16384 bytes"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(HttpConnectReply::kMaxHead, 'y') + "\r\n\r\n",
       Status::kFailed, "answer head longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {1u, 2u, 3u, 7u, 64u, 100000u}) {
      SCOPED_TRACE(testing::Message() << "answer " << testing::PrintToString(c.answer.substr(0, 60))
                                      << ", reads of " << step);
      const Outcome o = feed(c.answer, step);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.error, c.error);
    }
  }
}

TEST(HttpConnectReply, BytesAfterAnOpenTunnelFailIt) {
  HttpConnectReply reply("h:1");
  EXPECT_EQ(reply.Feed("HTTP/1.1 200 OK\r\n\r\n"), Status::kOpen);
  EXPECT_EQ(reply.Feed(""), Status::kOpen);
  EXPECT_EQ(reply.Feed("\x16\x03\x01"), Status::kFailed);
  EXPECT_EQ(reply.Error(), "unexpected data after the answer");
  // A failed reply stays failed.
  EXPECT_EQ(reply.Feed("more"), Status::kFailed);
}

}  // namespace
