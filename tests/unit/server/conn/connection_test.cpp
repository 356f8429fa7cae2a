// A connection's life without sockets: each phase fed each kind of event, and the rules that
// bound what a peer can make the server hold.
#include "server/conn/connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace server::conn {
namespace {

using namespace std::chrono_literals;

// Drives the connection state machine by hand: a test feeds it bytes, timer events and write
// results, then takes the actions it asks for and checks them. The time is passed in with the
// events, counted from this fixed start, so no test sleeps. A write stays in flight until the test
// calls Written, and that is how slow and stalled peers are played. Taking the actions also
// empties them, so a test that wants to see one event's effect has to take the earlier ones first.
const Clock::time_point t0{};

// Builds one final, masked frame, as a client must send it. The length fits in the second byte up
// to 125; from 126 on it follows in two bytes, which is enough up to 65535.
std::string clientFrame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else {
    f += static_cast<char>(0x80 | 126);
    // High byte first: a payload of 1001 bytes gives 0x03 0xE9.
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  return f + payload;
}

// The blank line at the end completes the head; whatever a test appends after it is read as
// frames.
const std::string kHead =
    "GET /ws?alias=a&room=r HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Limits small enough to be reached with a few frames: 1000 bytes for a message and for the queue,
// and two messages at once, then one a second.
Settings small() {
  Settings s;
  s.max_message = 1000;
  s.send_queue = 1000;
  s.ping_interval = 10s;
  s.msg_rate = 1;
  s.msg_burst = 2;
  return s;
}

std::string bytesOf(const std::vector<wire::SharedFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += *f;
  return out;
}

// A connection brought to `phase` the way a client would, its actions so far taken.
struct Driven {
  Connection c{small(), t0};
  Actions last;

  // The order is that of a real connection: start, read the head, be admitted with the key from
  // the admit action, join, and have the answer written. Each step's actions are taken before the
  // next, so a test starts with none left over.
  explicit Driven(Phase phase) {
    c.Start();
    last = c.TakeActions();
    if (phase == Phase::kHandshake) return;
    c.Read(kHead, t0);
    last = c.TakeActions();
    c.Admitted(last.admit->key);
    c.Joined(t0);
    last = c.TakeActions();
    // Without this the 101 answer would still be in flight, and what a test provokes next would
    // wait behind it instead of being written at once.
    c.Written(true, t0);
    last = c.TakeActions();
    if (phase == Phase::kOpen) return;
    if (phase == Phase::kClosing) {
      c.Shutdown();
      last = c.TakeActions();
      // The close frame counts as sent from here on, so a closing connection has just the peer's
      // close or the deadline to wait for.
      c.Written(true, t0);
      last = c.TakeActions();
      return;
    }
    // The peer's end on an open connection leads straight to kDone, with no closing phase in
    // between.
    c.ReadEnded();
    last = c.TakeActions();
  }
};

TEST(Connection, EachPhaseAnswersEachEvent) {
  using End = Actions::End;
  struct Case {
    Phase from;
    std::string event;
    std::function<void(Connection&)> feed;
    Phase to;
    // Whether this event takes the connection out of its room. It is true on the way out of kOpen
    // and false in the rows that start in kClosing or kDone, so a room is left once.
    bool leave;
    End end;
    std::string written;  // the start of what is written at once, if anything
  };
  // A close frame carries its code in two bytes, high byte first: 0x03E8 is 1000, a normal close.
  const std::string close1000 = clientFrame(0x8, std::string("\x03\xe8", 2));
  const std::vector<Case> cases = {
      {Phase::kHandshake, "a partial head", [](Connection& c) { c.Read("GET /ws", t0); },
       Phase::kHandshake, false, End::kNone, ""},
      {Phase::kHandshake, "a request for another path",
       [](Connection& c) { c.Read("GET /x HTTP/1.1\r\n\r\n", t0); }, Phase::kClosing, false,
       End::kNone, "HTTP/1.1 404 Not Found"},
      {Phase::kHandshake, "a TLS hello on the plain port",
       [](Connection& c) { c.Read(std::string("\x16\x03\x01\x02\x00\x01\x00", 7), t0); },
       Phase::kClosing, false, End::kNone, "HTTP/1.1 400 Bad Request"},
      {Phase::kHandshake, "plain HTTP on the TLS port", [](Connection& c) { c.PlainHttpOnTls(); },
       Phase::kClosing, false, End::kNone, "HTTP/1.1 400 Bad Request"},
      {Phase::kHandshake, "an endless head",
       [](Connection& c) { c.Read("GET /ws HTTP/1.1\r\nX: " + std::string(9000, 'x'), t0); },
       Phase::kClosing, false, End::kNone, "HTTP/1.1 400 Bad Request"},
      {Phase::kHandshake, "the handshake deadline",
       [](Connection& c) { c.Fired(Timer::kDeadline, t0 + 10s); }, Phase::kDone, false, End::kClose,
       ""},
      {Phase::kHandshake, "a shutdown", [](Connection& c) { c.Shutdown(); }, Phase::kDone, false,
       End::kClose, ""},
      {Phase::kHandshake, "the peer's end", [](Connection& c) { c.ReadEnded(); }, Phase::kDone,
       false, End::kClose, ""},
      {Phase::kOpen, "a ping", [](Connection& c) { c.Read(clientFrame(0x9, "hi"), t0); },
       Phase::kOpen, false, End::kNone, "\x8A\x02hi"},
      {Phase::kOpen, "a close", [&](Connection& c) { c.Read(close1000, t0); }, Phase::kClosing,
       true, End::kNone, std::string("\x88\x02\x03\xe8", 4)},
      {Phase::kOpen, "an unmasked frame", [](Connection& c) { c.Read("\x81\x02hi", t0); },
       Phase::kClosing, true, End::kNone, "\x88"},
      {Phase::kOpen, "a message too big",
       [](Connection& c) { c.Read(clientFrame(0x1, std::string(1001, 'x')), t0); }, Phase::kClosing,
       true, End::kNone, std::string("\x88\x11\x03\xf1", 4)},
      {Phase::kOpen, "the peer's end", [](Connection& c) { c.ReadEnded(); }, Phase::kDone, true,
       End::kClose, ""},
      {Phase::kOpen, "a failed write", [](Connection& c) { c.Written(false, t0); }, Phase::kDone,
       true, End::kClose, ""},
      {Phase::kOpen, "a shutdown", [](Connection& c) { c.Shutdown(); }, Phase::kClosing, true,
       End::kNone, std::string("\x88\x16\x03\xe9server shutting down", 24)},
      {Phase::kOpen, "a keep-alive ping", [](Connection& c) { c.Fired(Timer::kPing, t0 + 10s); },
       Phase::kOpen, false, End::kNone, "\x89"},
      {Phase::kOpen, "a delivery",
       [](Connection& c) {
         c.Deliver(wire::Share("\x81\x01x"));
         c.Flush();
       },
       Phase::kOpen, false, End::kNone, "\x81\x01x"},
      {Phase::kOpen, "a delivery past the queue",
       [](Connection& c) {
         // 600 and 600 make 1200 bytes, past the queue's 1000. Neither delivery is written: the
         // output starts with the close frame, whose code 0x03F0 is 1008. The row compares the
         // first 12 bytes, 4 of header and code and 8 of "too slow".
         c.Deliver(wire::Share(std::string(600, 'a')));
         c.Deliver(wire::Share(std::string(600, 'b')));
         c.Flush();
       },
       Phase::kClosing, true, End::kNone, std::string("\x88\x2a\x03\xf0too slow", 12)},
      {Phase::kClosing, "the peer's close", [&](Connection& c) { c.Read(close1000, t0); },
       Phase::kDone, false, End::kTeardown, ""},
      {Phase::kClosing, "a message", [](Connection& c) { c.Read(clientFrame(0x1, "x"), t0); },
       Phase::kClosing, false, End::kNone, ""},
      {Phase::kClosing, "a ping", [](Connection& c) { c.Read(clientFrame(0x9, "x"), t0); },
       Phase::kClosing, false, End::kNone, ""},
      {Phase::kClosing, "the close deadline",
       [](Connection& c) { c.Fired(Timer::kDeadline, t0 + 5s); }, Phase::kDone, false, End::kClose,
       ""},
      {Phase::kClosing, "a delivery",
       [](Connection& c) {
         c.Deliver(wire::Share("\x81\x01x"));
         c.Flush();
       },
       Phase::kClosing, false, End::kNone, ""},
      {Phase::kDone, "bytes", [](Connection& c) { c.Read("anything", t0); }, Phase::kDone, false,
       End::kNone, ""},
      {Phase::kDone, "a delivery",
       [](Connection& c) {
         c.Deliver(wire::Share("\x81\x01x"));
         c.Flush();
       },
       Phase::kDone, false, End::kNone, ""},
  };
  for (const auto& k : cases) {
    // A new connection for each row, so no row depends on the one before.
    Driven d(k.from);
    ASSERT_EQ(d.c.phase(), k.from) << k.event;
    k.feed(d.c);
    const Actions a = d.c.TakeActions();
    const std::string what = testing::PrintToString(static_cast<int>(k.from)) + ": " + k.event;
    EXPECT_EQ(d.c.phase(), k.to) << what;
    EXPECT_EQ(a.leave, k.leave) << what;
    EXPECT_EQ(a.end, k.end) << what;
    const std::string written = bytesOf(a.write);
    // Compares just the beginning, because some rows name no more than the frame's first byte.
    EXPECT_EQ(written.substr(0, k.written.size()), k.written) << what;
    // An empty prefix matches any output, so a row that expects silence needs this check of its
    // own.
    if (k.written.empty()) {
      EXPECT_TRUE(written.empty()) << what << ": " << written;
    }
  }
}

TEST(Connection, AdmitsAWellFormedUpgradeWithTheFramesSentAlongWithIt) {
  Connection c(small(), t0);
  c.Start();
  ASSERT_TRUE(c.TakeActions().read);
  // A client may send its first frame in the same segment as the head. Those bytes have to be kept
  // until the join and then be handled as if they had come later.
  c.Read(kHead + clientFrame(0x1, "early"), t0);
  Actions a = c.TakeActions();
  ASSERT_TRUE(a.admit);
  EXPECT_EQ(a.admit->query.alias, "a");
  EXPECT_FALSE(a.read) << "nothing more is read while the rooms decide";
  c.Admitted(a.admit->key);
  // Delivered before the join is complete, the welcome must still come out behind the 101 answer,
  // since the client cannot read frames before it.
  c.Deliver(wire::Share("\x81\x07welcome"));
  c.Joined(t0);
  a = c.TakeActions();
  // Searching backwards from position 0 can match at the start alone, so this asks whether the
  // output begins with the status line.
  EXPECT_EQ(bytesOf(a.write).rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  EXPECT_NE(bytesOf(a.write).find("\x81\x07welcome"), std::string::npos);
  EXPECT_EQ(a.said, std::vector<std::string>{"early"});
  // Joining ends the handshake, so its deadline is cancelled and the keep-alive starts in the same
  // step.
  EXPECT_TRUE(a.cancel[static_cast<std::size_t>(Timer::kDeadline)]);
  EXPECT_TRUE(a.arm[static_cast<std::size_t>(Timer::kPing)]);
}

TEST(Connection, ARefusalAfterTheAnswerWasQueuedReplacesIt) {
  Connection c(small(), t0);
  c.Start();
  c.Read(kHead, t0);
  const auto key = c.TakeActions().admit->key;
  // The actions are not taken between Admitted and Refused, so the 101 answer is queued but has
  // not left. That is what makes it possible to replace it with the 403.
  c.Admitted(key);
  c.Refused({403, "alias already in use in this room", {}});
  const Actions a = c.TakeActions();
  const std::string w = bytesOf(a.write);
  EXPECT_EQ(w.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << w;
  EXPECT_NE(w.find("\r\n\r\nalias already in use in this room\n"), std::string::npos) << w;
  // The teardown waits for the write to complete; ending sooner could cut off the refusal.
  c.Written(true, t0);
  EXPECT_EQ(c.TakeActions().end, Actions::End::kTeardown);
}

TEST(Connection, AnswersOnlyTheNewestPingAndStopsReadingBehindAStalledWrite) {
  Driven d(Phase::kOpen);
  d.c.Read(clientFrame(0x9, "1"), t0);
  Actions a = d.c.TakeActions();
  // The expected bytes are split into two literals because a hex escape would otherwise take the
  // digit 1 as part of itself.
  ASSERT_EQ(bytesOf(a.write),
            "\x8A\x01"
            "1");  // in flight, not completed
  // Many more pings while that write hangs: one pong waits, the newest, and reading stops.
  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += clientFrame(0x9, std::to_string(i));
  d.c.Read(pings, t0);
  a = d.c.TakeActions();
  EXPECT_TRUE(a.write.empty());
  EXPECT_FALSE(a.read);
  // The pong in flight takes 3 bytes and one that waits takes 3 to 5, two of them header. The
  // bound of 14 has room for such a pair but not for a thousand answers.
  EXPECT_LE(d.c.queue().Bytes(), 2u * 7);
  d.c.Written(true, t0);
  a = d.c.TakeActions();
  EXPECT_EQ(bytesOf(a.write),
            "\x8A\x01"
            "0")
      << "the answer to the first of the many, then a pause";
  // The stall timer drops a peer whose write never completes.
  d.c.Fired(Timer::kStall, t0 + 20s);
  // The second pong was handed out and never reported as written, so the timer finds a write that
  // hangs. The connection leaves its room at once, though it is still closing.
  a = d.c.TakeActions();
  EXPECT_TRUE(d.c.phase() == Phase::kClosing);
  EXPECT_TRUE(a.leave);
}

TEST(Connection, CountsEveryQueuedByteAgainstTheLimit) {
  Driven d(Phase::kOpen);
  // Our own frames count too: a delivery that would pass the limit with them is refused.
  d.c.Fired(Timer::kPing, t0 + 10s);
  // Taking the actions puts the 2-byte ping in flight, but without a Written its bytes still count
  // against the limit.
  Actions a = d.c.TakeActions();
  ASSERT_EQ(a.write.size(), 1u);
  d.c.Deliver(wire::Share(std::string(998, 'x')));
  EXPECT_EQ(d.c.phase(), Phase::kOpen) << "2 + 998 bytes fit 1000";
  // The limit itself is allowed: 2 + 998 is exactly 1000 and passes, and this byte makes 1001.
  d.c.Deliver(wire::Share(std::string(1, 'x')));
  EXPECT_EQ(d.c.phase(), Phase::kClosing) << "one byte more does not";
}

// What the operator's figures are made from: each report comes once, with the event.
TEST(Connection, ReportsRefusalsProtocolClosesAndSlowReadersOnce) {
  {
    Connection c(small(), t0);
    c.Start();
    c.TakeActions();
    c.Read(kHead, t0);
    c.TakeActions();
    c.Refused({429, "too many", {}});
    const Actions a = c.TakeActions();
    EXPECT_EQ(a.refused, 429);
    EXPECT_FALSE(a.faulted);
    // The report went out with the actions taken just above; a second take must not count the same
    // refusal again.
    EXPECT_FALSE(c.TakeActions().refused);
  }
  {
    Driven d(Phase::kOpen);
    std::string unmasked = "\x81\x01x";
    // The mask bit is missing, which a server must answer with a protocol error, code 1002.
    d.c.Read(unmasked, t0);
    const Actions a = d.c.TakeActions();
    EXPECT_EQ(a.faulted, 1002);
    EXPECT_FALSE(a.too_slow);
  }
  {
    Driven d(Phase::kOpen);
    d.c.Deliver(wire::Share(std::string(600, 'x')));
    EXPECT_FALSE(d.c.TakeActions().too_slow) << "fits the empty queue";
    // The first 600 bytes were handed out but not reported as written, so they still fill the
    // queue and this delivery would bring it to 1200.
    d.c.Deliver(wire::Share(std::string(600, 'x')));
    Actions a = d.c.TakeActions();
    EXPECT_TRUE(a.too_slow);
    EXPECT_FALSE(a.faulted);
    // The connection is already on its way out, so neither another oversized delivery nor a
    // stalled write may report it as slow a second time.
    d.c.Deliver(wire::Share(std::string(1001, 'x')));
    d.c.Fired(Timer::kStall, t0 + 30s);
    a = d.c.TakeActions();
    EXPECT_FALSE(a.too_slow) << "dropped once";
  }
  {
    // Closing for a shutdown or after the client's own close is nobody's fault.
    Driven d(Phase::kOpen);
    d.c.Shutdown();
    const Actions a = d.c.TakeActions();
    EXPECT_FALSE(a.faulted);
    EXPECT_FALSE(a.too_slow);
    EXPECT_FALSE(a.refused);
  }
}

TEST(Connection, ThrottlesAFastSenderWithoutLosingItsMessages) {
  Driven d(Phase::kOpen);
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += clientFrame(0x1, "m" + std::to_string(i));
  d.c.Read(burst, t0);
  // The burst of 2 lets m0 and m1 through. m2 and m3 are held, reading stops so that no more pile
  // up, and the throttle timer is armed to release them.
  Actions a = d.c.TakeActions();
  EXPECT_EQ(a.said, (std::vector<std::string>{"m0", "m1"}));
  EXPECT_FALSE(a.read);
  ASSERT_TRUE(a.arm[static_cast<std::size_t>(Timer::kThrottle)]);
  // One message a second: after 1 s and a little more there is allowance for m2 but not for m3.
  // The extra millisecond keeps the test off the exact boundary.
  d.c.Fired(Timer::kThrottle, t0 + 1s + 1ms);
  a = d.c.TakeActions();
  EXPECT_EQ(a.said, std::vector<std::string>{"m2"});
  d.c.Fired(Timer::kThrottle, t0 + 2s + 2ms);
  a = d.c.TakeActions();
  EXPECT_EQ(a.said, std::vector<std::string>{"m3"});
  // Reading resumes once the last held message is out, not while one still waits.
  EXPECT_TRUE(a.read);
}

TEST(Connection, DropsAPeerSilentForTwoPingIntervals) {
  Driven d(Phase::kOpen);
  d.c.Fired(Timer::kPing, t0 + 10s);
  d.c.TakeActions();
  // The ping's write completes, so the peer's silence is what ends the connection and not a write
  // that hangs.
  d.c.Written(true, t0 + 10s);
  d.c.TakeActions();
  // Nothing has been read since the start, so the second ping finds 20 s of silence. The end is an
  // immediate close, with no closing phase to wait for an answer that is unlikely to come.
  d.c.Fired(Timer::kPing, t0 + 20s);
  const Actions a = d.c.TakeActions();
  EXPECT_EQ(d.c.phase(), Phase::kDone);
  EXPECT_TRUE(a.leave);
  EXPECT_EQ(a.end, Actions::End::kClose);
}

TEST(Connection, KeepsAPeerWhoseReadingTheThrottleHeldBack) {
  // Slower than one message per ping interval: the pong waits unread behind a held message.
  Settings s = small();
  // 0.05 a second is one message in 20 s. With a burst of 1, m0 passes and m1 is held across two
  // pings.
  s.msg_rate = 0.05;
  s.msg_burst = 1;
  Connection c{s, t0};
  c.Start();
  c.Read(kHead, t0);
  c.Admitted(c.TakeActions().admit->key);
  c.Joined(t0);
  c.Written(true, t0);
  c.TakeActions();
  c.Read(clientFrame(0x1, "m0") + clientFrame(0x1, "m1"), t0);
  EXPECT_EQ(c.TakeActions().said, std::vector<std::string>{"m0"});
  // The same two silent intervals end the connection in the test before. Here the server itself
  // has stopped reading, so the silence says nothing about the peer.
  for (const auto at : {10s, 20s}) {
    c.Fired(Timer::kPing, t0 + at);
    c.Written(true, t0 + at);
    EXPECT_EQ(c.TakeActions().end, Actions::End::kNone) << at.count();
  }
  // 20.001 s at 0.05 a second earn just over one message, enough for m1, and with nothing held any
  // more reading starts again.
  c.Fired(Timer::kThrottle, t0 + 20s + 1ms);
  Actions a = c.TakeActions();
  EXPECT_EQ(a.said, std::vector<std::string>{"m1"});
  EXPECT_TRUE(a.read);
  // Read again, it has to answer like anyone else.
  c.Fired(Timer::kPing, t0 + 30s);
  EXPECT_EQ(c.TakeActions().end, Actions::End::kClose);
}

}  // namespace
}  // namespace server::conn
