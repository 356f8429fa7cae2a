// The server's logic without sockets: framing fed in pieces, UTF-8 repair, query decoding and
// the limits with time passed in.
#include <gtest/gtest.h>

#include "server/chat/sanitize.hpp"
#include "server/chat/token_bucket.hpp"
#include "server/wire/frame.hpp"
#include "server/wire/query.hpp"

namespace server {
namespace {

using wire::JoinQuery;
using wire::ParseTarget;

// A maximal subpart is the longest run of bytes that could still start a well-formed character. E2
// 82 is one such run and gives one replacement, while A0 cannot follow ED, so ED, A0 and 80 are
// replaced one by one.
TEST(Utf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"z\xC3\xAB \xF0\x9F\x98\x80", "z\xC3\xAB \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xE2\x82", "a" + r},               // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},               // cut short by another character
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xED\xA0\x80", r + r + r},          // a surrogate is three errors
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(chat::SanitizeUtf8(in), out) << testing::PrintToString(in);
    // Repair must leave valid text untouched and change everything else, so the same table also
    // gives the expected answer for ValidUtf8.
    EXPECT_EQ(chat::ValidUtf8(in), in == out) << testing::PrintToString(in);
  }
}

TEST(Query, DecodesFormEncodedParameters) {
  struct Case {
    std::string target;
    std::optional<JoinQuery> want;
  };
  // The rows fix the edge rules: the first of two aliases wins, unknown parameters are ignored,
  // and absent ones come back empty. %ff decodes to a raw byte that is not UTF-8, so decoding does
  // not judge the text; only a broken escape such as %4 or %zz rejects the target.
  const std::vector<Case> cases = {
      {"/ws?alias=alice&room=local", JoinQuery{"/ws", "alice", "local", false}},
      {"/ws?alias=alice&mode=pipe&room=local", JoinQuery{"/ws", "alice", "local", true}},
      {"/ws?alias=Ann+Lee&room=dev+ops", JoinQuery{"/ws", "Ann Lee", "dev ops", false}},
      {"/ws?alias=zo%C3%AB&room=c%2B%2B+%26+co", JoinQuery{"/ws", "zo\xC3\xAB", "c++ & co", false}},
      {"/ws?alias=&room=a%2Fb%3Fc%3Dd%23e", JoinQuery{"/ws", "", "a/b?c=d#e", false}},
      {"/ws?alias=a&alias=b&room=r&x=y", JoinQuery{"/ws", "a", "r", false}},
      {"/ws?alias=%ff", JoinQuery{"/ws", "\xff", "", false}},
      {"/ws", JoinQuery{"/ws", "", "", false}},
      {"/ws?alias=%4", std::nullopt},
      {"/ws?alias=%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseTarget(c.target);
    // Fatal on a mismatch, because the comparisons below dereference both optionals once got holds
    // a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.target;
    EXPECT_EQ(got->alias, c.want->alias) << c.target;
    EXPECT_EQ(got->room, c.want->room) << c.target;
    EXPECT_EQ(got->pipe, c.want->pipe) << c.target;
  }
}

// A frame as a client sends it: masked.
std::string clientFrame(int first_byte, std::string_view payload) {
  // The first byte holds the FIN bit, the reserved bits and the opcode: 0x81 is a whole text
  // message, 0x01 the start of a fragmented one and 0x80 its last continuation.
  std::string f(1, static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  // Lengths up to 125 fit beside the mask bit. The values 126 and 127 announce a 16-bit or 64-bit
  // big-endian length instead, so 300 is sent as FE 01 2C.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  const char mask[4] = {'\x0F', '\x5A', '\xA5', '\xF0'};
  f.append(mask, 4);
  // The four mask bytes repeat over the payload, starting afresh with each frame.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

TEST(FrameReader, AssemblesMessagesFromAnySplitOfTheBytes) {
  const std::string big(70000, 'b');  // needs the 64-bit length form
  // Nine frames that must give eight events: "frag" and "ment" join into one message, which is
  // reported only when "ment" ends it and so comes after the pong sent between them.
  const std::string stream = clientFrame(0x81, "") + clientFrame(0x81, "hello") +
                             clientFrame(0x89, "ping!") + clientFrame(0x82, std::string(300, 'm')) +
                             clientFrame(0x01, "frag") + clientFrame(0x8A, "") +
                             clientFrame(0x80, "ment") + clientFrame(0x81, big) +
                             clientFrame(0x88,
                                         "\x03\xE8"
                                         "bye");
  // Single bytes split every header, length, mask and payload; steps of seven cut at shifting
  // places; the whole stream at once makes one Append hold all the events.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    wire::FrameReader reader(1 << 20);
    std::vector<wire::Event> events;
    for (std::size_t pos = 0; pos < stream.size(); pos += step) {
      reader.Append(std::string_view(stream).substr(pos, step));
      // One Append can complete several frames, so Next is called until it asks for more bytes.
      for (auto e = reader.Next(); e.kind != wire::Event::Kind::kNeedMore; e = reader.Next())
        events.push_back(std::move(e));
    }
    using K = wire::Event::Kind;
    ASSERT_EQ(events.size(), 8u) << "step " << step;
    EXPECT_EQ(events[0].kind, K::kMessage);
    EXPECT_EQ(events[0].payload, "");
    EXPECT_EQ(events[1].payload, "hello");
    EXPECT_EQ(events[2].kind, K::kPing);
    EXPECT_EQ(events[2].payload, "ping!");
    EXPECT_EQ(events[3].payload, std::string(300, 'm'));
    EXPECT_EQ(events[4].kind, K::kPong) << "a control frame between fragments";
    EXPECT_EQ(events[5].payload, "fragment");
    EXPECT_EQ(events[6].kind, K::kMessage);
    // Compared as a bool so that a failure does not print the 70,000-byte strings.
    EXPECT_TRUE(events[6].payload == big);
    EXPECT_EQ(events[7].kind, K::kClose);
    EXPECT_EQ(events[7].code, 1000);
    EXPECT_EQ(events[7].payload, "bye");
  }
}

TEST(FrameReader, FailsTheConnectionOnProtocolErrorsAndOversizedMessages) {
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  // The reader's limit is 100 bytes. The long ping breaks that as well as the 125-byte cap on
  // control frames, and the protocol error must win. In pieces, 60 + 41 = 101 is over the limit
  // though neither fragment is. The last row stops right after the length field, so it must fail
  // without waiting for a mask or payload.
  const std::vector<Case> cases = {
      {"reserved bit", clientFrame(0xC1, "x"), 1002},
      {"unknown opcode", clientFrame(0x83, "x"), 1002},
      {"fragmented ping", clientFrame(0x09, "x"), 1002},
      {"long ping", clientFrame(0x89, std::string(126, 'x')), 1002},
      {"close of one byte", clientFrame(0x88, "\x03"), 1002},
      {"close code 999", clientFrame(0x88, "\x03\xE7"), 1002},
      {"interrupted message", clientFrame(0x01, "a") + clientFrame(0x81, "b"), 1002},
      {"too big at once", clientFrame(0x81, std::string(101, 'x')), 1009},
      {"too big in pieces",
       clientFrame(0x01, std::string(60, 'x')) + clientFrame(0x80, std::string(41, 'x')), 1009},
      {"length with the top bit", std::string("\x81\xFF\x80\0\0\0\0\0\0\0", 10), 1002},
  };
  for (const auto& c : cases) {
    wire::FrameReader reader(100);
    reader.Append(c.bytes);
    wire::Event e;
    // Also ends on kNeedMore, so a reader that misses the error fails the check below instead of
    // looping forever.
    do e = reader.Next();
    while (e.kind == wire::Event::Kind::kMessage);
    EXPECT_EQ(e.kind, wire::Event::Kind::kFail) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(reader.Next().kind, wire::Event::Kind::kNeedMore) << c.name << ": nothing after";
  }
  wire::FrameReader reader(100);
  reader.Append(clientFrame(0x81, std::string(100, 'x')));
  EXPECT_EQ(reader.Next().kind, wire::Event::Kind::kMessage) << "exactly the limit is fine";
}

TEST(FrameWriter, EncodesLengthsAndCutsCloseReasonsAtACharacter) {
  std::string f;
  wire::AppendFrame(f, wire::Opcode::kText, std::string(126, 'a'));
  // The explicit length keeps the NUL bytes in the expected string. 0x7E is 126 with the mask bit
  // clear, as frames from a server go unmasked.
  EXPECT_EQ(f.substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
  f.clear();
  wire::AppendFrame(f, wire::Opcode::kBinary, std::string(65536, 'a'));
  EXPECT_EQ(f.substr(0, 10), std::string("\x82\x7F\0\0\0\0\0\x01\0\0", 10));
  // A control payload holds at most 125 bytes, and the code takes two, leaving 123 for the reason.
  // The é needs bytes 123 and 124, so it is dropped whole; the length byte 0x7C is 2 + 122.
  const std::string reason = std::string(122, 'r') + "\xC3\xA9";  // the é would end at 124
  const std::string close = wire::CloseFrame(1001, reason);
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7C\x03\xE9", 4));
  EXPECT_EQ(close.substr(4), std::string(122, 'r'));
  // Code 0 means a close without a body, so the reason is dropped too.
  EXPECT_EQ(wire::CloseFrame(0, "ignored"), std::string("\x88\x00", 2));
  EXPECT_EQ(wire::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Limits, TokenBucketFollowsTheClock) {
  const auto t0 = chat::TokenBucket::Clock::now();
  // Two tokens a second with room for three: the bucket starts full, three takes at t0 empty it,
  // and the next token is due after 500 ms. The upper bound leaves 2 ms for rounding.
  chat::TokenBucket bucket(2.0, 3.0, t0);
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0));
  EXPECT_GE(bucket.Wait(t0), std::chrono::milliseconds(500));
  EXPECT_LE(bucket.Wait(t0), std::chrono::milliseconds(502));
  EXPECT_TRUE(bucket.Take(t0 + std::chrono::milliseconds(500)));
  // Half a second refilled exactly one token, which the line above took.
  EXPECT_FALSE(bucket.Take(t0 + std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace server
