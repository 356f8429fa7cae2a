/*
 * Runs the protocol of one WebSocket client as a state machine: each event changes the members and
 * records what is to be done in out_, which TakeActions() hands over. The phase only moves
 * forward, from handshake through open and closing to done. Bytes gather in head_ until the
 * request is whole, then pass through reader_ to process(), which stops for want of bytes, a token
 * or room to send and is called again when that wait ends. Frames to the client pass through
 * queue_ and writeNext(), one write at a time.
 */
#include "server/conn/connection.hpp"

#include "server/config/limits.hpp"

namespace server::conn {
namespace {

constexpr std::string_view kTooSlow = "too slow: messages were not read in time";

}  // namespace

bool Actions::None() const {
  for (std::size_t i = 0; i < kTimers; ++i)
    if (arm[i] || cancel[i]) return false;
  return !admit && !leave && said.empty() && write.empty() && !read && end == End::kNone &&
         !refused && !faulted && !too_slow;
}

Connection::Connection(const Settings& settings, Clock::time_point now)
    : settings_(settings),
      reader_(settings.max_message),
      bucket_(settings.msg_rate, settings.msg_burst, now),
      queue_(settings.send_queue),
      now_(now) {}

void Connection::Start() {
  // Runs until Joined() cancels it, so it also bounds the wait for the rooms' answer and the
  // writing of a refusal.
  arm(Timer::kDeadline, limits::kHandshake);
  wantRead();
}

Actions Connection::TakeActions() {
  Actions a = std::move(out_);
  // Moving from an Actions leaves its flags and timer arrays set; without the reset the next call
  // would order the same read or end again.
  out_ = Actions{};
  return a;
}

void Connection::wantRead() {
  if (reading_ || phase_ == Phase::kDone) return;
  reading_ = true;
  out_.read = true;
}

void Connection::Read(std::string_view bytes, Clock::time_point now) {
  reading_ = false;
  if (phase_ == Phase::kDone) return;
  if (phase_ == Phase::kHandshake) {
    // handleHead() asks for no read once the request is whole, so none should end while the rooms
    // decide.
    if (admitting_) return;
    head_.append(bytes);
    handleHead();
    return;
  }
  if (stop_reading_) return;
  reader_.Append(bytes);
  now_ = now;
  process();
}

void Connection::handleHead() {
  const auto end = wire::HeadEnd(head_);
  if (!end) {
    if (head_.size() > limits::kRequestHead || !wire::PlausibleHead(head_))
      return Refused({400, "bad request", {}});
    return wantRead();
  }
  // Only the head itself is measured here: frames sent right behind it may have taken head_ over
  // the limit.
  if (*end > limits::kRequestHead) return Refused({400, "bad request", {}});
  auto upgrade = wire::ParseUpgrade(std::string_view(head_).substr(0, *end));
  if (auto* no = std::get_if<wire::Refuse>(&upgrade)) return Refused(*no);
  // What follows the head is the client's first frames, sent before our answer.
  reader_.Append(std::string_view(head_).substr(*end));
  // Swapping gives the buffer back, where clear() would keep its capacity as long as the
  // connection lasts.
  std::string().swap(head_);
  admitting_ = true;
  out_.admit = std::make_unique<wire::Admit>(std::move(std::get<wire::Admit>(upgrade)));
}

void Connection::Admitted(std::string_view client_key) {
  if (phase_ != Phase::kHandshake) return;
  admitting_ = false;
  // Only queued: the write starts with Joined() or Flush(), so a refusal in between can still
  // replace it.
  queue_.PushOwn(wire::Share(wire::SwitchingResponse(client_key)));
  phase_ = Phase::kOpen;
}

void Connection::Joined(Clock::time_point now) {
  if (phase_ != Phase::kOpen) return;
  now_ = now;
  joined_ = true;
  talking_ = true;
  // Must come before process(): a close begun there arms this same timer, and a later cancel would
  // undo it.
  cancel(Timer::kDeadline);
  arm(Timer::kPing, settings_.ping_interval);
  writeNext();
  process();
}

void Connection::Refused(const wire::Refuse& why) {
  if (phase_ == Phase::kDone || joined_) return;
  admitting_ = false;
  out_.refused = why.status;
  queue_.DropWaiting();
  queue_.PushOwn(wire::Share(wire::RefusalResponse(why)));
  phase_ = Phase::kClosing;
  stop_reading_ = true;
  teardown_after_write_ = true;
  writeNext();
}

void Connection::process() {
  const Clock::time_point now = now_;
  while (!throttled_ && !stop_reading_ && talking_ && phase_ != Phase::kDone) {
    if (queue_.Backlogged()) {
      // Nothing more is read until the peer takes what it was sent: TCP holds it back.
      read_blocked_ = true;
      return;
    }
    wire::Event e = reader_.Next();
    switch (e.kind) {
      case wire::Event::Kind::kNeedMore:
        wantRead();
        return;
      case wire::Event::Kind::kMessage:
        alive_ = true;
        if (phase_ != Phase::kOpen || close_sent_) break;  // closing: discarded
        // With 20 messages per second and a burst of 100, the 101st of a sudden run is held for
        // about 50 ms.
        if (!bucket_.Take(now)) {
          // Too fast a sender is slowed down, not dropped: its message waits for a token and
          // nothing more is read from it meanwhile.
          held_ = std::move(e.payload);
          throttled_ = true;
          arm(Timer::kThrottle, bucket_.Wait(now));
          return;
        }
        out_.said.push_back(std::move(e.payload));
        break;
      case wire::Event::Kind::kPing:
        alive_ = true;
        // No frame may follow our close frame, so a later ping gets no pong.
        if (!close_sent_) {
          std::string pong;
          wire::AppendFrame(pong, wire::Opcode::kPong, e.payload);
          queue_.SetPong(wire::Share(std::move(pong)));
          writeNext();
        }
        break;
      case wire::Event::Kind::kPong:
        alive_ = true;
        break;
      case wire::Event::Kind::kClose:
        stop_reading_ = true;
        if (!close_sent_) {
          leave();
          // Answered with the same code and no reason.
          queue_.PushOwn(wire::Share(wire::CloseFrame(e.code, {})));
          close_sent_ = true;
          phase_ = Phase::kClosing;
          cancel(Timer::kPing);
        }
        // Set before writeNext(), which tears down at once if our close frame is already written
        // and nothing waits.
        teardown_after_write_ = true;
        writeNext();
        return;
      case wire::Event::Kind::kFail:
        // Set before startClose(), which would otherwise call process() again from inside this
        // loop.
        stop_reading_ = true;
        if (!close_sent_) out_.faulted = e.code;
        startClose(e.code, e.payload, false);
        teardown_after_write_ = true;
        writeNext();
        return;
    }
  }
}

void Connection::Deliver(const wire::SharedFrame& frame) {
  if (phase_ != Phase::kOpen || close_sent_) return;
  if (!queue_.Push(frame)) dropSlow();
}

void Connection::Flush() {
  writeNext();
}

void Connection::writeNext() {
  if (writing_ || phase_ == Phase::kDone) return;
  if (!queue_.Waiting()) {
    if (teardown_after_write_) teardown();
    return;
  }
  writing_ = true;
  out_.write = queue_.Take();
  if (phase_ == Phase::kOpen && !close_sent_)
    arm(Timer::kStall, limits::kStallIntervals * settings_.ping_interval);
}

void Connection::Written(bool ok, Clock::time_point now) {
  now_ = now;
  writing_ = false;
  queue_.Written();
  if (phase_ == Phase::kDone) return;
  // Comes before writeNext(), which may arm the timer again for the next batch; the later of the
  // two calls wins.
  cancel(Timer::kStall);
  if (!ok) return close();
  writeNext();
  if (read_blocked_ && !queue_.Backlogged()) {
    read_blocked_ = false;
    process();
  }
}

void Connection::Fired(Timer t, Clock::time_point now) {
  now_ = now;
  // A firing may arrive after its timer was cancelled. Here only the deadline set by teardown()
  // still counts, and it cuts an unfinished teardown short.
  if (phase_ == Phase::kDone) {
    if (t == Timer::kDeadline) close();
    return;
  }
  switch (t) {
    case Timer::kDeadline:
      close();
      return;
    case Timer::kPing:
      if (phase_ != Phase::kOpen || close_sent_) return;
      // A peer whose reading we held back cannot prove it is alive: behind a backlog the stall
      // timer judges it; a throttled one is read again within a token's wait.
      if (!alive_ && !read_blocked_ && !throttled_) return close();  // silent two intervals
      // With a 30 s interval, a client silent since joining is pinged at 30 s and closed at 60 s,
      // unless a message, ping or pong sets this again.
      alive_ = false;
      {
        std::string ping;
        wire::AppendFrame(ping, wire::Opcode::kPing, {});
        queue_.PushOwn(wire::Share(std::move(ping)));
      }
      writeNext();
      arm(Timer::kPing, settings_.ping_interval);
      return;
    case Timer::kThrottle:
      if (!throttled_) return;
      if (!bucket_.Take(now)) {
        arm(Timer::kThrottle, bucket_.Wait(now));
        return;
      }
      throttled_ = false;
      // Passed on before process() takes later messages from reader_, which keeps them in order.
      if (phase_ == Phase::kOpen && !close_sent_) out_.said.push_back(std::move(held_));
      held_.clear();
      now_ = now;
      process();
      return;
    case Timer::kStall:
      // The close frame queues behind the stuck write; if that never completes, the deadline armed
      // by startClose() ends the connection.
      if (writing_) dropSlow();
      return;
  }
}

void Connection::Shutdown() {
  // Before the upgrade is answered the client cannot be sent a close frame.
  if (phase_ == Phase::kHandshake) return close();
  if (phase_ == Phase::kOpen) startClose(wire::kCloseGoingAway, "server shutting down", false);
}

void Connection::ReadEnded() {
  reading_ = false;
  close();
}

void Connection::PlainHttpOnTls() {
  reading_ = false;
  if (phase_ != Phase::kHandshake) return close();
  Refused({400, "this server speaks TLS: connect with wss:// (drop --no-tls)", {}});
}

// Sends a close frame and waits for the client's answer, reading and discarding meanwhile.
void Connection::startClose(int code, std::string_view reason, bool drop_waiting) {
  if (close_sent_ || phase_ == Phase::kDone) return;
  leave();
  if (drop_waiting) queue_.DropWaiting();
  queue_.PushOwn(wire::Share(wire::CloseFrame(code, reason)));
  close_sent_ = true;
  phase_ = Phase::kClosing;
  cancel(Timer::kPing);
  cancel(Timer::kStall);
  // The held message is given up, as process() does not run while throttled_ is set and the
  // client's close may lie behind it.
  if (throttled_) {
    throttled_ = false;
    cancel(Timer::kThrottle);
    held_.clear();
  }
  arm(Timer::kDeadline, limits::kCloseReply);
  writeNext();
  // Reading goes on, for the client's close; what is over the backlog waits as before.
  if (!stop_reading_ && !read_blocked_) process();
}

void Connection::dropSlow() {
  if (close_sent_ || phase_ == Phase::kDone) return;
  out_.too_slow = true;
  startClose(wire::kClosePolicyViolation, kTooSlow, true);
}

// The end of an orderly close: the last frame is not to be lost to a reset.
void Connection::teardown() {
  if (phase_ == Phase::kDone) return;
  // The orderly end drains the socket, and reads run one at a time, so an outstanding read rules
  // it out.
  if (reading_) return close();
  phase_ = Phase::kDone;
  cancel(Timer::kPing);
  cancel(Timer::kThrottle);
  cancel(Timer::kStall);
  arm(Timer::kDeadline, limits::kTeardown);
  out_.end = Actions::End::kTeardown;
}

void Connection::leave() {
  if (!joined_) return;
  // Cleared so that the room is told once, whichever path ends the connection.
  joined_ = false;
  out_.leave = true;
}

void Connection::close() {
  leave();
  phase_ = Phase::kDone;
  for (std::size_t i = 0; i < kTimers; ++i) cancel(static_cast<Timer>(i));
  // Withdraws what the same turn had already recorded, but keeps the leave flag so that the room
  // still loses its member.
  out_.said.clear();
  out_.write.clear();
  out_.read = false;
  out_.end = Actions::End::kClose;
}

}  // namespace server::conn
