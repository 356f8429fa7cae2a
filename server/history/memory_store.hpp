#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/history/store.hpp"

namespace server::history {

// History in the server's memory only (`--history-file memory`, tests): gone with the process.
// Lives on the I/O thread; it needs no thread of its own, but answers through `post` all the
// same, so that callers see the same order of events as with the other stores.
class MemoryStore final : public Store {
 public:
  MemoryStore(Limits limits, Hooks hooks);

  void Append(std::vector<Record> batch, std::function<void()> stored = {}) override;
  void Replay(std::string room, std::function<void(ReplayResult)> done) override;
  void Close() override {}
  Counters Count() const override;

  // Bytes kept over all rooms (Size of each record).
  std::uint64_t Bytes() const { return bytes_; }

 private:
  struct Kept {
    std::uint64_t seq;
    Record record;
  };
  using Rooms = std::unordered_map<std::string, std::deque<Kept>>;
  using RoomEntry = Rooms::value_type;

  void dropOldest(RoomEntry* room);
  void expire(Time now);

  Limits limits_;
  Hooks hooks_;
  Rooms rooms_;
  // Every kept record by age of arrival, for the byte and age limits over all rooms. Elements
  // of an unordered_map keep their address until erased.
  std::map<std::uint64_t, RoomEntry*> order_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t bytes_ = 0;
  std::atomic<std::uint64_t> stored_{0}, dropped_{0}, skipped_{0};
};

}  // namespace server::history
