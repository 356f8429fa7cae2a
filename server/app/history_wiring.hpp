#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "server/chat/room_events.hpp"
#include "server/config/options.hpp"
#include "server/conn/replays.hpp"
#include "server/history/store.hpp"

namespace server::app {

// Room history as the server uses it: stamps what members say, hands what rooms delivered to
// the store in batches (one per turn of the I/O loop, so the I/O thread never waits for the
// disk), and answers newcomers' replays. All on the I/O thread, but Count.
class HistoryWiring final : public chat::RoomEvents, public conn::Replays {
 public:
  struct Where {
    // Runs a task on the I/O thread.
    std::function<void(std::function<void()>)> post;
    // With --nats: the cluster's instance id (16 hex digits), the address of its NATS servers
    // and how it names a room in a subject.
    std::string instance;
    std::string nats_address;
    std::function<std::string(std::string_view)> token;
    // The store's one-line reports, from any thread; standard error when empty.
    std::function<void(std::string)> log;
  };

  // None with --history 0. Opens the store the options name; the error is one line naming
  // the file (or the NATS servers).
  static common::Result<std::unique_ptr<HistoryWiring>> Open(const config::Options& options,
                                                             Where where);
  ~HistoryWiring() override;

  // What the stamper of the Hub calls for each message said here.
  chat::Stamp NextStamp();
  // Runs `relay` once what was said so far is stored (or could not be): across instances, a
  // message reaches the others only once a newcomer's replay can find it.
  void AfterStored(std::function<void()> relay);
  // Writes what is pending and closes the store (blocks): before the bus closes.
  void Close();
  // Records written, and records that could not be (dropped), read back damaged (skipped).
  history::Counters Count() const;
  // "SQLite database PATH", "memory", "JetStream stream NAME": for the start-up line.
  const std::string& Describe() const { return describe_; }

  // chat::RoomEvents
  void Joined(const chat::Seated&) override {}
  void Left(const chat::Seated&) override {}
  void Said(const chat::Seated&, std::string_view) override {}
  void Delivered(const chat::Seated& seat, std::string_view body, std::string_view line,
                 const chat::Stamp& stamp) override;

  // conn::Replays
  std::uint64_t Origin() const override { return origin_; }
  void Replay(const std::string& room, std::function<void(history::ReplayResult)> done) override;

 private:
  HistoryWiring(std::unique_ptr<history::Store> store, std::uint64_t origin, Where where,
                std::string describe);
  void schedule();
  void flush();

  std::unique_ptr<history::Store> store_;
  const std::uint64_t origin_;
  Where where_;
  const std::string describe_;
  std::uint64_t serial_ = 0;
  std::vector<history::Record> pending_;
  std::vector<std::function<void()>> relays_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace server::app
