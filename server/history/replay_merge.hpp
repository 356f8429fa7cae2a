#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/history/framing.hpp"
#include "server/history/store.hpp"

namespace server::history {

// The first lines a newcomer reads: what the room kept, framed, then what the room delivered
// live since the join, each message exactly once and none missing. No I/O: the server feeds it
// live frames and the store's answer, and sends what comes out, in that order.
//
// How the server uses it, all on its I/O thread:
//  1. Ids. Each message a member here says gets its MessageId {this instance's origin, next
//     serial} and its time when the server accepts it, before the room delivers it; a message
//     relayed from another instance keeps the id and time it came with. Notices have no id.
//  2. Join. Seat the member first, so that the room delivers it everything from then on; make
//     its ReplayMerge and route every frame the room delivers to it through Live() instead of
//     its send queue. Then Append whatever the room delivered before the join and is not yet
//     handed to the store, and only then ask the store for Replay(room): the replay then holds
//     every message the newcomer did not get live.
//  3. The answer. Send what Replayed(result) returns. When no answer comes in time (a timer of
//     a second or two), send what GiveUp() returns: the unavailable notice and the live lines;
//     the late answer is then ignored.
//  4. Afterwards, while !Done(), keep routing the member's frames through Live(): across
//     instances a message can be in the replay and still arrive live afterwards (stored, then
//     relayed); Live drops it. Once Done(), drop the merge and send directly.
// Across instances, no gap needs two things of the server: it relays a message to the other
// instances only once its store has it (Append's `stored` callback), and a room newly followed
// on this instance is subscribed (and the subscription confirmed) before the replay is asked.
// Then whatever did not reach the newcomer live was stored before the replay was read.
//
// A message both in the replay and live since the join is shown live, in its place among the
// live ones: "earlier messages" are only those said before the join. So is every later one of
// the same other instance: once one of its messages arrived live, the rest come live after it,
// in order, and the newcomer reads each instance's messages in the order they were said.
template <class Frame>
class ReplayMerge {
 public:
  // A line to send: a notice or replayed line (text), or a live frame as the room gave it.
  using Out = std::variant<std::string, Frame>;

  // `local_origin`: this instance's origin, whose messages can never arrive after the replay.
  // `max_buffered_bytes`: live frames kept while waiting; beyond it the merge gives up.
  ReplayMerge(std::uint64_t local_origin, std::size_t max_buffered_bytes)
      : local_origin_(local_origin), max_buffered_bytes_(max_buffered_bytes) {}

  // A frame the room delivers to the newcomer; `id` for a member's message, none for a notice.
  std::vector<Out> Live(std::optional<MessageId> id, Frame frame, std::size_t bytes) {
    std::vector<Out> out;
    if (waiting_) {
      if (buffered_bytes_ + bytes > max_buffered_bytes_) {
        out = GiveUp();
        out.emplace_back(std::in_place_index<1>, std::move(frame));
        return out;
      }
      buffered_bytes_ += bytes;
      buffered_.push_back(Held{id, std::move(frame)});
      return out;
    }
    if (id && !horizon_.empty() && replayedAlready(*id)) return out;
    out.emplace_back(std::in_place_index<1>, std::move(frame));
    return out;
  }

  // The store's answer: the framed replay (only what was said before the join), then the live
  // frames held meanwhile. Nothing once the merge has given up or answered.
  std::vector<Out> Replayed(ReplayResult result) {
    std::vector<Out> out;
    if (!waiting_) return out;
    waiting_ = false;
    if (!result.available) {
      out.emplace_back(std::in_place_index<0>, EarlierUnavailable());
    } else {
      std::vector<MessageId> live;
      // Per other origin, the first serial held live: said after the join.
      std::vector<MessageId> first_live;
      for (const Held& h : buffered_) {
        if (!h.id) continue;
        live.push_back(*h.id);
        if (h.id->origin != local_origin_) first_live.push_back(*h.id);
      }
      std::sort(live.begin(), live.end());
      std::sort(first_live.begin(), first_live.end());
      const auto afterJoin = [&](const MessageId& id) {
        const auto f =
            std::lower_bound(first_live.begin(), first_live.end(), MessageId{id.origin, 0});
        return f != first_live.end() && f->origin == id.origin && id.serial >= f->serial;
      };
      std::vector<const Record*> earlier;
      for (const Record& r : result.records)
        if (!std::binary_search(live.begin(), live.end(), r.id) && !afterJoin(r.id))
          earlier.push_back(&r);
      if (!earlier.empty()) {
        out.reserve(earlier.size() + 2 + buffered_.size());
        out.emplace_back(std::in_place_index<0>,
                         EarlierHeader(earlier.size(), earlier.front()->time));
        for (const Record* r : earlier) {
          out.emplace_back(std::in_place_index<0>, r->line);
          if (r->id.origin != local_origin_) raise(r->id);
        }
        out.emplace_back(std::in_place_index<0>, EarlierEnd());
      }
    }
    flush(out);
    return out;
  }

  // No answer in time: the unavailable notice, then the live frames held meanwhile.
  std::vector<Out> GiveUp() {
    std::vector<Out> out;
    if (!waiting_) return out;
    waiting_ = false;
    out.emplace_back(std::in_place_index<0>, EarlierUnavailable());
    flush(out);
    return out;
  }

  bool Waiting() const { return waiting_; }
  // Nothing left to hold or to drop: the server may send the member's frames directly.
  bool Done() const { return !waiting_ && horizon_.empty(); }

 private:
  struct Held {
    std::optional<MessageId> id;
    Frame frame;
  };

  void flush(std::vector<Out>& out) {
    for (Held& h : buffered_) out.emplace_back(std::in_place_index<1>, std::move(h.frame));
    buffered_.clear();
    buffered_.shrink_to_fit();
    buffered_bytes_ = 0;
  }

  // The newest replayed message of id's origin is at least id.
  void raise(const MessageId& id) {
    const auto it = std::lower_bound(horizon_.begin(), horizon_.end(), MessageId{id.origin, 0});
    if (it != horizon_.end() && it->origin == id.origin)
      it->serial = std::max(it->serial, id.serial);
    else
      horizon_.insert(it, id);
  }

  // True when `id` is at or before the newest replayed message of its origin, and so dropped:
  // it was replayed, or it is older than what the replay kept (said before the join, and
  // only now relayed). An origin's messages arrive in the order of their serials, so the one at
  // the horizon, or the first past it, ends the watch on that origin.
  bool replayedAlready(const MessageId& id) {
    const auto it = std::lower_bound(horizon_.begin(), horizon_.end(), MessageId{id.origin, 0});
    if (it == horizon_.end() || it->origin != id.origin) return false;
    const bool old = id.serial <= it->serial;
    if (id.serial >= it->serial) horizon_.erase(it);
    return old;
  }

  std::uint64_t local_origin_;
  std::size_t max_buffered_bytes_;
  bool waiting_ = true;
  std::vector<Held> buffered_;
  std::size_t buffered_bytes_ = 0;
  // Per other origin, the newest message replayed, while its live messages may still repeat
  // it; sorted.
  std::vector<MessageId> horizon_;
};

}  // namespace server::history
