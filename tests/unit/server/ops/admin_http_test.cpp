// The admin endpoints without sockets: request bytes in, response bytes out.
#include "server/ops/admin_http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server::ops {
namespace {

// A status of 0 stands for no answer, or for bytes that are no response, so it can never equal a
// status that a test expects.
struct Parsed {
  int status = 0;
  std::string head;
  std::string body;
};

Parsed parse(const std::string& response) {
  Parsed p;
  const auto end = response.find("\r\n\r\n");
  // Twelve bytes are needed to reach past the status code: "HTTP/1.1 " takes nine, then come three
  // digits.
  if (response.size() < 12 || end == std::string::npos) return p;
  p.status = std::stoi(response.substr(9, 3));
  // Keeps the line break that ends the last header. Tests can then search for a header between two
  // line breaks wherever it stands, even at the end of the head.
  p.head = response.substr(0, end + 2);
  p.body = response.substr(end + 4);
  return p;
}

class AdminExchangeTest : public ::testing::Test {
 protected:
  // Each call uses a new exchange, since one exchange answers a single request. The whole request
  // goes in with one Feed; if that yields no response, the caller sees status 0.
  Parsed ask(std::string_view request, AdminRequestLimits limits = {}) {
    AdminExchange x(handlers_, limits);
    auto r = x.Feed(request);
    if (!r) return {};
    return parse(*r);
  }

  // The readiness handler reads this through the fixture each time it is called, so a test can
  // change it and the next ask sees the new value.
  Readiness ready_;
  AdminHandlers handlers_{
      .metrics = [] { return std::string("# TYPE a counter\na 1\n"); },
      .readiness = [this] { return ready_; },
  };
};

// Paths must match exactly once a query is cut off, so /metricsx, a trailing slash and a full URL
// as target are all 404. A known path with another method is 405. Spacing mistakes, folded header
// lines, and a missing or repeated Host in HTTP/1.1 are 400, while a well-formed request of
// another major version is 505.
TEST_F(AdminExchangeTest, RoutesAndStatuses) {
  const struct {
    std::string request;
    int status;
    std::string body;  // "*": not checked
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
      {"GET /healthz HTTP/1.0\r\n\r\n", 200, "ok\n"},  // no Host needed in 1.0
      {"GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ready\n"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", 200,
       "# TYPE a counter\na 1\n"},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "*"},
      {"HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"GET /healthz HTTP/1.1\nHost: x\n\n", 200, "ok\n"},  // bare LF
      {"\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "ok\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "not found\n"},
      {"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404, "*"},
      {"GET /healthz/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "*"},
      {"GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 404, "*"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "*"},
      {"DELETE /readyz HTTP/1.1\r\nHost: x\r\n\r\n", 405, "*"},
      {"GET /healthz HTTP/1.1\r\n\r\n", 400, "*"},  // 1.1 without Host
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "*"},
      {"GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 505, "*"},
      {"GET /healthz\r\nHost: x\r\n\r\n", 400, "*"},
      {"GET  /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "*"},
      {"GET /healthz HTTP/1.1 \r\nHost: x\r\n\r\n", 400, "*"},
      {"G(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "*"},
      {"GET /healthz HTTPS/1.1\r\nHost: x\r\n\r\n", 400, "*"},
      {"GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n", 400, "*"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400, "*"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400, "*"},
      {std::string("GET /he") + '\0' + "lthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "*"},
      {"\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\r\n\r\n", 400, "*"},  // a TLS hello
  };
  // Status 0 from ask would fail the first check, so every row, however broken the request, must
  // get a real response from a single Feed.
  for (const auto& c : cases) {
    const Parsed p = ask(c.request);
    EXPECT_EQ(p.status, c.status) << c.request;
    if (c.body != "*") {
      EXPECT_EQ(p.body, c.body) << c.request;
    }
    // Every answer says its length and that the connection ends.
    EXPECT_NE(p.head.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
    EXPECT_NE(p.head.find("\r\nContent-Length: "), std::string::npos) << c.request;
  }
}

TEST_F(AdminExchangeTest, HeadersSayWhatTheBodyIs) {
  Parsed p = ask("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(p.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << p.head;
  // The metrics handler's text is 17 + 4 = 21 bytes, line ends included.
  EXPECT_NE(p.head.find("\r\nContent-Length: 21\r\n"), std::string::npos) << p.head;
  p = ask("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // HEAD must give the length that GET would, while sending no body at all.
  EXPECT_NE(p.head.find("\r\nContent-Length: 21\r\n"), std::string::npos) << p.head;
  EXPECT_EQ(p.body, "");
  // A 405 has to name the methods that would work.
  p = ask("PUT /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(p.head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << p.head;
}

// Reasons are joined in a fixed order, shutting down first and full last, which is not the order
// of the struct's fields. The last row sets all three to pin that down.
TEST_F(AdminExchangeTest, ReadyzSaysWhyNot) {
  const struct {
    Readiness r;
    int status;
    std::string body;
  } cases[] = {
      {{}, 200, "ready\n"},
      {{.nats_lost = true}, 503, "not ready: cut off from NATS\n"},
      {{.full = true}, 503, "not ready: full\n"},
      {{.shutting_down = true}, 503, "not ready: shutting down\n"},
      {{.nats_lost = true, .full = true, .shutting_down = true},
       503,
       "not ready: shutting down, cut off from NATS, full\n"},
  };
  for (const auto& c : cases) {
    // Set before asking, because the handler reads it when the request is answered.
    ready_ = c.r;
    const Parsed p = ask("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(p.status, c.status) << c.body;
    EXPECT_EQ(p.body, c.body);
    // Health does not depend on readiness.
    EXPECT_EQ(ask("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
}

// The exchange keeps what it was fed between calls. The loop stops one byte short of the end, and
// only the final line feed, which completes the empty line, may bring the answer.
TEST_F(AdminExchangeTest, ByteByByteAnswersOnceTheHeadIsWhole) {
  const std::string request = "GET /readyz HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n\r\n";
  AdminExchange x(handlers_);
  for (std::size_t i = 0; i + 1 < request.size(); ++i)
    ASSERT_FALSE(x.Feed(request.substr(i, 1))) << "answered after " << i + 1 << " bytes";
  const auto r = x.Feed(request.substr(request.size() - 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r).status, 200);
  // One request per connection: what follows is not answered.
  EXPECT_FALSE(x.Feed(request));
}

TEST_F(AdminExchangeTest, HeadsPastTheLimitsAre431) {
  const AdminRequestLimits limits{.max_head = 1024, .max_headers = 8};
  // Just inside the size limit, and one byte past it.
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX: ";
  // The 4 leaves room for the two closing line breaks: 35 bytes of head, 985 of filler and 4 make
  // exactly 1024, which is still allowed.
  const std::string fits = head + std::string(1024 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(ask(fits, limits).status, 200);
  // One byte of filler more than above, so 1025 in all.
  const std::string over = head + std::string(1024 - head.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(ask(over, limits).status, 431);

  // A head that never ends is refused once past the limit, without waiting for its end.
  AdminExchange x(handlers_, limits);
  std::optional<std::string> r;
  std::size_t fed = 0;
  // The second condition only ends the loop if no answer ever comes; the assertion after it then
  // fails instead of the test hanging.
  while (!r && fed < 100000) {
    r = x.Feed(std::string(100, 'a'));
    fed += 100;
  }
  ASSERT_TRUE(r);
  // Eleven feeds make 1100 bytes, the first total past 1024. The bound leaves one feed to spare.
  EXPECT_LE(fed, 1200u);
  EXPECT_EQ(parse(*r).status, 431);

  // Empty lines before the request count toward the limit: endless ones get an answer too.
  EXPECT_EQ(ask("\r\n\r\n" + fits, limits).status, 431);
  AdminExchange blank(handlers_, limits);
  // The answer from the check above must go first, or the loop below would end before feeding
  // anything.
  r.reset();
  // Carriage returns alone never complete a line, so the limit has to count raw bytes and not just
  // finished lines.
  for (fed = 0; !r && fed < 100000; fed += 100) r = blank.Feed(std::string(100, '\r'));
  ASSERT_TRUE(r);
  EXPECT_EQ(parse(*r).status, 431);

  std::string many = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  // With Host this makes 8 header lines, exactly the limit. The request with a ninth is only 82
  // bytes long, so it is the number of headers that refuses it and not the size.
  for (int i = 0; i < 7; ++i) many += "A: b\r\n";
  EXPECT_EQ(ask(many + "\r\n", limits).status, 200);  // 8 header lines
  EXPECT_EQ(ask(many + "A: b\r\n\r\n", limits).status, 431);
}

// This response needs no exchange: it is for whoever keeps the clock, since an exchange only acts
// when it is fed.
TEST(AdminExchange, TimedOutIs408) {
  EXPECT_EQ(parse(AdminExchange::TimedOut()).status, 408);
}

}  // namespace
}  // namespace server::ops
