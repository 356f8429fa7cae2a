/*
 * Keeps a deque of records per room and indexes them all by arrival number in order_, so the room,
 * byte and age limits evict oldest first. Append and Replay both run expire, and both pass their
 * callbacks to hooks_.post. rooms_, order_ and bytes_ must change together, so removal goes
 * through dropOldest.
 */
#include "server/history/memory_store.hpp"

namespace server::history {

MemoryStore::MemoryStore(Limits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks)) {}

void MemoryStore::dropOldest(RoomEntry* room) {
  Kept& k = room->second.front();
  bytes_ -= Size(k.record);
  order_.erase(k.seq);
  room->second.pop_front();
  // Frees the entry `room` points to, so the pointer is dead once the last record goes.
  if (room->second.empty()) rooms_.erase(rooms_.find(room->first));
}

void MemoryStore::expire(Time now) {
  const Time oldest = now - limits_.max_age;
  while (!order_.empty()) {
    RoomEntry* room = order_.begin()->second;
    // The lowest number in order_ is also its room's front record. One with an old time behind a
    // newer one waits its turn; Check keeps it out of replays.
    if (bytes_ <= limits_.max_bytes && room->second.front().record.time >= oldest) break;
    dropOldest(room);
  }
}

void MemoryStore::Append(std::vector<Record> batch, std::function<void()> stored) {
  for (Record& r : batch) {
    // A record over max_bytes alone would make expire evict every other record, then itself.
    if (limits_.per_room == 0 || !Fits(r, limits_) || Size(r) > limits_.max_bytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto [it, fresh] = rooms_.try_emplace(r.room);
    RoomEntry* room = &*it;
    bytes_ += Size(r);
    const std::uint64_t seq = next_seq_++;
    room->second.push_back(Kept{seq, std::move(r)});
    order_.emplace(seq, room);
    if (room->second.size() > limits_.per_room) dropOldest(room);
    stored_.fetch_add(1, std::memory_order_relaxed);
  }
  expire(Now(hooks_));
  if (stored) hooks_.post(std::move(stored));
}

void MemoryStore::Replay(std::string room, std::function<void(ReplayResult)> done) {
  const Time now = Now(hooks_);
  expire(now);
  std::vector<Record> got;
  if (const auto it = rooms_.find(room); it != rooms_.end())
    for (const Kept& k : it->second) got.push_back(k.record);
  Checked checked = Check(std::move(got), room, limits_, now);
  skipped_.fetch_add(checked.skipped, std::memory_order_relaxed);
  ReplayResult result{true, std::move(checked.records), checked.skipped};
  hooks_.post(
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

Counters MemoryStore::Count() const {
  return {stored_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          skipped_.load(std::memory_order_relaxed)};
}

}  // namespace server::history
