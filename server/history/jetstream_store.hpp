#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "server/history/store.hpp"
#include "server/history/work_queue.hpp"

namespace server::history {

struct JetStreamSettings {
  std::string urls;     // one or more, comma-separated
  std::string address;  // the same for messages: "host:port,..." without credentials
  std::string creds;    // a .creds file, or empty
  std::string prefix;   // the cluster's: the stream is "<prefix>-history"
  // A room name as one subject token: the cluster's encoding, under which no room can name
  // another's subject.
  std::function<std::string(std::string_view)> token;
};

// History shared by every instance, in a JetStream stream "<prefix>-history" with one subject
// per room, "<prefix>.history.<token>". The stream's own limits keep each room a bounded ring:
// messages per subject, age, and bytes over all rooms (oldest first), in files.
//
// A connection and a thread of its own. The thread publishes what Append queued, pipelined,
// and collects JetStream's acknowledgements through a synchronous subscription (no callback
// of the client library reaches this object), then answers replays through an ephemeral pull
// consumer on the room's subject. A replay waits for the acknowledgements of every append
// asked before it, and starts after any hole that the stream's limits made under it. NATS or
// JetStream unreachable: replays answer "unavailable" at once and appends are dropped (one line
// says so) until it is back.
class JetStreamStore final : public Store {
 public:
  // Connects and makes the stream, or sets its limits to `limits` when it exists. The error
  // is one line; it names the servers by host and port only.
  static common::Result<std::unique_ptr<JetStreamStore>> Open(const JetStreamSettings& settings,
                                                              Limits limits, Hooks hooks);
  ~JetStreamStore() override;
  JetStreamStore(const JetStreamStore&) = delete;
  JetStreamStore& operator=(const JetStreamStore&) = delete;

  void Append(std::vector<Record> batch, std::function<void()> stored = {}) override;
  void Replay(std::string room, std::function<void(ReplayResult)> done) override;
  void Close() override;
  Counters Count() const override;

  const std::string& Stream() const { return stream_; }
  std::string Subject(std::string_view room) const;

 private:
  struct Native;  // the client library's handles: the store's thread's alone after Open
  JetStreamStore(const JetStreamSettings& settings, Limits limits, Hooks hooks);
  common::Result<void> ensureStream();
  void run();
  void pass(std::vector<WorkQueue::Item>& items);
  void publish(std::vector<Record>& records);
  void answer(WorkQueue::Item& item);
  // How many of a replay's first records, by stream sequence, may precede a hole.
  std::size_t beforeHole(const std::string& subject, const std::vector<std::uint64_t>& seqs);
  void writeFailed(const std::string& why);

  const Limits limits_;
  const Hooks hooks_;
  const std::string prefix_;
  const std::string stream_;
  const std::string address_;
  std::function<std::string(std::string_view)> token_;
  std::unique_ptr<Native> native_;
  WorkQueue queue_;
  std::thread thread_;

  // The store's thread's.
  std::uint64_t next_ack_ = 0;  // the reply subject suffix of the next message published
  bool failing_ = false;
  bool read_failing_ = false;
  bool stream_lost_ = false;  // make the stream again before the next try
  std::chrono::steady_clock::time_point retry_at_{};

  std::atomic<std::uint64_t> stored_{0}, dropped_{0}, skipped_{0};
};

}  // namespace server::history
