// The upgrade request a client opens with: what is admitted to the rooms, and the HTTP answer
// to everything else.
#include "server/wire/upgrade.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::wire {
namespace {

// Each header brings its own line end, so the final one here forms the blank line that closes the
// head.
std::string request(const std::string& line, const std::string& headers) {
  return line + "\r\n" + headers + "\r\n";
}

// Connection lists two tokens, so the parser has to find Upgrade within a list rather than compare
// the whole value.
const std::string kHeaders =
    "Host: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(ParseUpgrade, AdmitsAWebSocketUpgradeAndAnswersTheRestInPlainHttp) {
  struct Case {
    std::string name;
    std::string head;
    int status;  // 0: admitted
    std::string text;
  };
  // Most refusals change one thing in an otherwise good request, which ties each status and text
  // to its cause. A missing upgrade and an unsupported version both give 426, while a missing key
  // gives 400.
  const std::vector<Case> cases = {
      {"a client's upgrade", request("GET /ws?alias=a&room=r HTTP/1.1", kHeaders), 0, ""},
      {"names in any case",
       request("GET /ws HTTP/1.1",
               "upgrade: WebSocket\r\nCONNECTION: upgrade\r\nsec-websocket-key: k\r\n"
               "Sec-WebSocket-Version:13\r\n"),
       0, ""},
      {"not a request line", request("\x16\x03\x01", ""), 400, "bad request"},
      {"HTTP/2", request("GET /ws HTTP/2.0", kHeaders), 400, "bad request"},
      {"a field without a colon", request("GET /ws HTTP/1.1", "Upgrade websocket\r\n"), 400,
       "bad request"},
      {"a control character", request("GET /ws HTTP/1.1", "X: a\x01z\r\n" + kHeaders), 400,
       "bad request"},
      {"a bad escape", request("GET /ws?alias=%zz HTTP/1.1", kHeaders), 400, "bad query string"},
      {"another path", request("GET /chat HTTP/1.1", kHeaders), 404,
       "not found; the chat is at /ws"},
      {"another method", request("POST /ws HTTP/1.1", kHeaders), 405, "use GET"},
      {"a plain GET", request("GET /ws HTTP/1.1", "Host: x\r\n"), 426,
       "this is a WebSocket endpoint: connect with a WebSocket client"},
      {"an old WebSocket",
       request("GET /ws HTTP/1.1",
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n"
               "Sec-WebSocket-Version: 8\r\n"),
       426, "unsupported WebSocket version"},
      {"no key",
       request("GET /ws HTTP/1.1",
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
       400, "missing Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    const Upgrade u = ParseUpgrade(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Admit>(u)) << c.name;
      continue;
    }
    // get_if yields null when the request was admitted, so the assert must come before the fields
    // are read.
    const auto* no = std::get_if<Refuse>(&u);
    ASSERT_NE(no, nullptr) << c.name;
    EXPECT_EQ(no->status, c.status) << c.name;
    EXPECT_EQ(no->text, c.text) << c.name;
  }
  // std::get throws if the request was refused, which fails the test here.
  const auto admit =
      std::get<Admit>(ParseUpgrade(request("GET /ws?alias=a&room=r HTTP/1.1", kHeaders)));
  EXPECT_EQ(admit.query.alias, "a");
  EXPECT_TRUE(admit.forwarded_for.empty());
  // Every X-Forwarded-For line, in order, for the trusted-proxy check to weigh.
  const auto proxied = std::get<Admit>(ParseUpgrade(request(
      "GET /ws?alias=a&room=r HTTP/1.1",
      "X-Forwarded-For: 192.0.2.1, 10.0.0.1\r\n" + kHeaders + "x-forwarded-for:10.0.0.2\r\n")));
  // Each header line stays one string: the comma list in the first is not split. Names match in
  // any case, and the space after the colon is optional.
  EXPECT_EQ(proxied.forwarded_for, (std::vector<std::string>{"192.0.2.1, 10.0.0.1", "10.0.0.2"}));
  EXPECT_NE(
      SwitchingResponse(admit.key).find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
      std::string::npos);
}

TEST(PlausibleHead, ToleratesAnyPrefixOfARequestLineButNothingElse) {
  const std::string line = "GET /ws?alias=a HTTP/1.1\r\nHost: x";
  // Starts at the empty string and runs past the line end into the next header, since a head may
  // arrive cut at any byte.
  for (std::size_t n = 0; n <= line.size(); ++n)
    EXPECT_TRUE(PlausibleHead(line.substr(0, n))) << line.substr(0, n);
  // None of these contains a line end, so each must be refused while the request line is still
  // incomplete: for binary bytes, a leading space, a control character, a wrong protocol name or a
  // method that is not a token.
  for (const std::string bad : {"\x16\x03\x01", " GET", "GET /ws\x01", "GET /ws SSH-2.0", "G(ET"})
    EXPECT_FALSE(PlausibleHead(bad)) << bad;
}

}  // namespace
}  // namespace server::wire
