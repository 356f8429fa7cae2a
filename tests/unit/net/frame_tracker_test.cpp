#include "net/frame_tracker.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using net::FrameTracker;

std::string serverFrame(int opcode, std::size_t n, bool fin = true) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += '\x7e';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += '\x7f';
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
  }
  // A payload whose bytes look like text frame headers, to catch a tracker that loses its place.
  return out + std::string(n, '\x81');
}

// Feeds `data` in pieces of `step` bytes, as reads would deliver it.
std::string feedInPieces(FrameTracker& t, std::string data, std::size_t step) {
  for (std::size_t i = 0; i < data.size(); i += step) {
    const std::size_t n = std::min(step, data.size() - i);
    t.Feed({reinterpret_cast<unsigned char*>(data.data() + i), n});
  }
  return data;
}

TEST(FrameTracker, MarksTextFramesBinaryAfterA101WhateverTheReadSizes) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string frames = serverFrame(0x1, 5) + serverFrame(0x9, 0) +
                             serverFrame(0x1, 300, false) + serverFrame(0x0, 70000) +
                             serverFrame(0x2, 3) + serverFrame(0x8, 2);
  std::string expected = frames;
  expected[0] = '\x82';      // first text frame
  expected[7 + 2] = '\x02';  // fragmented text: first frame only
  for (std::size_t step : {1u, 2u, 3u, 7u, 100u, 100000u}) {
    SCOPED_TRACE(step);
    FrameTracker t(FrameTracker::Start::kHttpHead, true);
    const std::string out = feedInPieces(t, head + frames, step);
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(head.size()), expected);
    EXPECT_TRUE(t.CloseStarted());
    EXPECT_TRUE(t.CloseEnded());
  }
}

TEST(FrameTracker, LeavesARefusalAlone) {
  // Body bytes with a low nibble of 1 ("a") must not be rewritten.
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\n\r\n\x81\x05"
      "aaaaaaaaaa";
  FrameTracker t(FrameTracker::Start::kHttpHead, true);
  EXPECT_EQ(feedInPieces(t, refusal, 4), refusal);
  EXPECT_TRUE(t.Passthrough());
}

TEST(FrameTracker, FollowsMaskedClientFramesToTheEndOfAClose) {
  // Client frames carry a 4-byte mask key after the length.
  std::string close =
      "\x88\x82"
      "abcd"
      "xy";
  std::string text =
      "\x81\x83"
      "abcd"
      "xyz";
  FrameTracker t(FrameTracker::Start::kFrames, false);
  const std::string all = text + close;
  t.Follow({reinterpret_cast<const unsigned char*>(all.data()), all.size() - 1});
  EXPECT_TRUE(t.CloseStarted());
  EXPECT_FALSE(t.CloseEnded());
  t.Follow({reinterpret_cast<const unsigned char*>(all.data()) + all.size() - 1, 1});
  EXPECT_TRUE(t.CloseEnded());
}

}  // namespace
