#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/chat/token_bucket.hpp"
#include "server/conn/send_queue.hpp"
#include "server/wire/frame.hpp"
#include "server/wire/shared_frame.hpp"
#include "server/wire/upgrade.hpp"

namespace server::conn {

using Clock = std::chrono::steady_clock;

enum class Phase { kHandshake, kOpen, kClosing, kDone };

// The timers of a connection; each runs at most once at a time.
enum class Timer : std::size_t {
  kDeadline,  // handshake, reply to our close, teardown
  kPing,      // keep-alive
  kThrottle,  // a held message's token
  kStall,     // a write that does not complete
};
inline constexpr std::size_t kTimers = 4;

struct Settings {
  std::size_t max_message = 1024 * 1024;
  std::size_t send_queue = 4 * 1024 * 1024;
  Clock::duration ping_interval = std::chrono::seconds(30);
  double msg_rate = 20;
  double msg_burst = 100;
};

// What the shell does after a call, in this order: run the request past the rooms, pass on
// what was said, leave the room, (re)arm and cancel timers, write, read, end.
struct Actions {
  // Answer with Admitted() and Joined(), or Refused(). On the heap: every idle session keeps
  // an Actions, and the request is there once.
  std::unique_ptr<wire::Admit> admit;
  std::vector<std::string> said;  // messages for the room, in order
  bool leave = false;             // take the member out of its room
  std::array<std::optional<Clock::duration>, kTimers> arm{};
  std::array<bool, kTimers> cancel{};
  std::vector<wire::SharedFrame> write;  // start a write of these; then Written()
  bool read = false;                     // start a read; then Read() or ReadEnded()
  enum class End {
    kNone,
    kTeardown,  // orderly: TLS close_notify or a half-close and draining, then close
    kClose,     // close the socket now
  } end = End::kNone;
  // For the operator's figures, not acted upon: the status of a refusal just queued, the code
  // of a close queued for what the client did, and whether that close drops a slow reader.
  std::optional<int> refused;
  std::optional<int> faulted;
  bool too_slow = false;

  bool None() const;
};

// One client connection from accept to close, without I/O: fed bytes, timer firings,
// deliveries and write completions; what to do comes back as Actions. Reads and writes are
// one at a time: the shell starts one only when asked and reports its end.
class Connection {
 public:
  Connection(const Settings& settings, Clock::time_point now);

  // The socket is there (after accept): the handshake deadline starts and the request is read.
  void Start();
  void Read(std::string_view bytes, Clock::time_point now);
  // The peer ended the connection, or reading failed.
  void ReadEnded();
  // The read found a client speaking plain HTTP to the TLS port: it gets a readable answer,
  // written below TLS, instead of a failed handshake.
  void PlainHttpOnTls();
  void Written(bool ok, Clock::time_point now);
  void Fired(Timer t, Clock::time_point now);
  // A frame for the client from its room. Writes wait for Flush(), so that deliveries made in
  // one turn of the loop leave in one write.
  void Deliver(const wire::SharedFrame& frame);
  void Flush();
  // The server is stopping.
  void Shutdown();

  // The answer to an admit action. Admitted() queues the 101; the room's welcome can follow
  // before Joined() starts the conversation, or Refused() replaces both.
  void Admitted(std::string_view client_key);
  void Joined(Clock::time_point now);
  void Refused(const wire::Refuse& why);

  Actions TakeActions();
  Phase phase() const { return phase_; }
  bool InRoom() const { return joined_; }
  const SendQueue& queue() const { return queue_; }

 private:
  void process();
  void handleHead();
  void startClose(int code, std::string_view reason, bool drop_waiting);
  void dropSlow();
  void leave();
  void close();
  void teardown();
  void wantRead();
  void writeNext();
  void arm(Timer t, Clock::duration after) {
    out_.arm[static_cast<std::size_t>(t)] = after;
    out_.cancel[static_cast<std::size_t>(t)] = false;
  }
  void cancel(Timer t) {
    out_.arm[static_cast<std::size_t>(t)].reset();
    out_.cancel[static_cast<std::size_t>(t)] = true;
  }

  Settings settings_;
  Phase phase_ = Phase::kHandshake;
  std::string head_;  // the request head while it arrives
  wire::FrameReader reader_;
  chat::TokenBucket bucket_;
  SendQueue queue_;
  std::string held_;  // a message waiting for a token
  Actions out_;
  Clock::time_point now_;
  bool joined_ = false;        // in a room
  bool talking_ = false;       // frames are read
  bool admitting_ = false;     // the request is with the rooms
  bool close_sent_ = false;    // our close frame is queued
  bool stop_reading_ = false;  // the peer's close came, or its frames failed
  bool teardown_after_write_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool throttled_ = false;     // a message waits for a token
  bool read_blocked_ = false;  // by a backlog of frames to send
  bool alive_ = true;          // heard from since the last ping
};

}  // namespace server::conn
