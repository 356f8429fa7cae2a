// Framing fed in pieces: whole messages and control frames out of any split of the bytes, and
// the connection failed on what a client must not send.
#include "server/wire/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::wire {
namespace {

// A frame as a client sends it: masked.
std::string clientFrame(int first_byte, std::string_view payload) {
  // The first byte goes out as given, so each test picks the FIN bit, the reserved bits and the
  // opcode itself, even in forbidden mixes.
  std::string f(1, static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  // A length under 126 sits in the second byte; 126 and 127 there announce a 16-bit or 64-bit
  // big-endian length. So 300 becomes FE 01 2C, where the top bit of FE says the frame is masked.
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
  // The mask repeats every four bytes. A payload comes back intact only if the reader keeps its
  // place in the mask across split input.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

TEST(FrameReader, AssemblesMessagesFromAnySplitOfTheBytes) {
  const std::string big(70000, 'b');  // needs the 64-bit length form
  const std::string stream = clientFrame(0x81, "") + clientFrame(0x81, "hello") +
                             clientFrame(0x89, "ping!") + clientFrame(0x82, std::string(300, 'm')) +
                             clientFrame(0x01, "frag") + clientFrame(0x8A, "") +
                             clientFrame(0x80, "ment") + clientFrame(0x81, big) +
                             clientFrame(0x88,
                                         "\x03\xE8"
                                         "bye");
  // Step 1 cuts inside every header, length and mask; the last step delivers all nine frames in a
  // single Append.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    FrameReader reader(1 << 20);
    std::vector<Event> events;
    for (std::size_t pos = 0; pos < stream.size(); pos += step) {
      reader.Append(std::string_view(stream).substr(pos, step));
      // One Append may complete several frames or none, so Next is called until it asks for more.
      for (auto e = reader.Next(); e.kind != Event::Kind::kNeedMore; e = reader.Next())
        events.push_back(std::move(e));
    }
    using K = Event::Kind;
    // Nine frames give eight events, because "frag" and "ment" join into one message. The assert
    // also guards the indexing below.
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
    EXPECT_TRUE(events[6].payload == big);
    EXPECT_EQ(events[7].kind, K::kClose);
    // The first two payload bytes, 03 E8, are the close code 1000; only what follows them is the
    // reason.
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
  // 1002 is a protocol error and 1009 a message too big. The limit of 100 counts a whole message,
  // so fragments of 60 and 41 bytes fail together at 101. The last case stops before its mask: the
  // length alone must fail it. Its explicit size of 10 keeps the zero bytes in the string.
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
    FrameReader reader(100);
    reader.Append(c.bytes);
    Event e;
    do e = reader.Next();
    while (e.kind == Event::Kind::kMessage);
    EXPECT_EQ(e.kind, Event::Kind::kFail) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    // The failure is reported once; after it Next returns kNeedMore, which lets a draining loop
    // end.
    EXPECT_EQ(reader.Next().kind, Event::Kind::kNeedMore) << c.name << ": nothing after";
  }
  FrameReader reader(100);
  reader.Append(clientFrame(0x81, std::string(100, 'x')));
  EXPECT_EQ(reader.Next().kind, Event::Kind::kMessage) << "exactly the limit is fine";
}

TEST(FrameWriter, EncodesLengthsAndCutsCloseReasonsAtACharacter) {
  std::string f;
  // 126 is the smallest length that needs the 16-bit form, and 65536 below the smallest that needs
  // the 64-bit form. Server frames are unmasked, so the second byte is 7E, not FE.
  AppendFrame(f, Opcode::kText, std::string(126, 'a'));
  EXPECT_EQ(f.substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
  f.clear();
  AppendFrame(f, Opcode::kBinary, std::string(65536, 'a'));
  EXPECT_EQ(f.substr(0, 10), std::string("\x82\x7F\0\0\0\0\0\x01\0\0", 10));
  // A control payload holds at most 125 bytes, and the code takes two, which leaves 123 for the
  // reason. Cutting there would split the two-byte character, so 122 bytes remain and the payload
  // length is 124, or 7C.
  const std::string reason = std::string(122, 'r') + "\xC3\xA9";  // the é would end at 124
  const std::string close = CloseFrame(1001, reason);
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7C\x03\xE9", 4));
  EXPECT_EQ(close.substr(4), std::string(122, 'r'));
  // Code 0 means a close without a code, and the reason is dropped with it.
  EXPECT_EQ(CloseFrame(0, "ignored"), std::string("\x88\x00", 2));
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace server::wire
