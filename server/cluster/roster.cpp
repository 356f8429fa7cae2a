/*
 * Keeps, for each room, which alias is seated by which remote instance, next to the time each
 * instance last gave a sign of life. Join, Leave and Replace apply what an instance reports and
 * answer with what really changed, so that a caller can announce just that. Two sweeps clean up:
 * Expire drops the seats of instances that went quiet, and DropDoubted drops those that Doubt
 * marked and no Join or Replace confirmed since. A seat belongs to the instance that took it
 * first; another instance's report about the same alias neither moves nor removes it.
 */
#include "server/cluster/roster.hpp"

#include <algorithm>

namespace server::cluster {

bool RemoteMembers::Join(const std::string& room, const std::string& instance,
                         const std::string& alias, bool quiet, Clock::time_point now) {
  // Done even when the alias is then refused: every seat's instance needs an entry in last_heard_,
  // or Expire would not find its seats.
  Heard(instance, now);
  // try_emplace leaves an existing seat alone, so a second instance claiming a taken alias gets
  // false and the first keeps it.
  const auto [seat, added] = rooms_[room].try_emplace(alias, Seat{instance, quiet});
  if (!added && seat->second.instance == instance) seat->second.doubted = false;
  return added;
}

std::optional<RemoteMembers::Change> RemoteMembers::Leave(const std::string& room,
                                                          const std::string& instance,
                                                          const std::string& alias) {
  const auto r = rooms_.find(room);
  if (r == rooms_.end()) return std::nullopt;
  const auto seat = r->second.find(alias);
  // A late leave from an instance that does not hold the alias must not unseat the one that does.
  if (seat == r->second.end() || seat->second.instance != instance) return std::nullopt;
  // Copied first, since the erase destroys the seat.
  Change c{room, alias, seat->second.quiet};
  r->second.erase(seat);
  return c;
}

std::pair<std::vector<RemoteMembers::Change>, std::vector<RemoteMembers::Change>>
RemoteMembers::Replace(const std::string& room, const std::string& instance,
                       const std::vector<std::pair<std::string, bool>>& members,
                       Clock::time_point now) {
  Heard(instance, now);
  std::vector<Change> added, removed;
  auto& seats = rooms_[room];
  // Both in alias order, walked side by side: a merge, not a search per member.
  std::vector<const std::pair<std::string, bool>*> told;
  told.reserve(members.size());
  for (const auto& m : members) told.push_back(&m);
  std::sort(told.begin(), told.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // With seats a, c, d of this instance and b, c told: a is removed, b is added before c, c stays,
  // and d falls to the loop after this one.
  auto seat = seats.begin();
  for (std::size_t i = 0; i < told.size(); ++i) {
    const auto& [alias, quiet] = *told[i];
    if (i > 0 && told[i - 1]->first == alias) continue;  // named twice
    // Seats before this alias: the instance's are gone, the others' stay.
    for (; seat != seats.end() && seat->first < alias;) {
      if (seat->second.instance == instance) {
        removed.push_back({room, seat->first, seat->second.quiet});
        seat = seats.erase(seat);
      } else {
        ++seat;
      }
    }
    if (seat != seats.end() && seat->first == alias) {
      // Held by another instance, the alias stays theirs.
      if (seat->second.instance == instance) seat->second.doubted = false;
      ++seat;
      continue;
    }
    // The hint is the first seat past this alias, so no search is needed; `seat` stays valid and
    // still points past the new one.
    seats.emplace_hint(seat, alias, Seat{instance, quiet});
    added.push_back({room, alias, quiet});
  }
  // What is left sorts after the last alias told. With empty `members` that is the whole room, so
  // the instance loses all its seats there.
  for (; seat != seats.end();) {
    if (seat->second.instance == instance) {
      removed.push_back({room, seat->first, seat->second.quiet});
      seat = seats.erase(seat);
    } else {
      ++seat;
    }
  }
  return {std::move(added), std::move(removed)};
}

void RemoteMembers::Heard(const std::string& instance, Clock::time_point now) {
  last_heard_[instance] = now;
}

std::vector<RemoteMembers::Change> RemoteMembers::Expire(Clock::time_point now,
                                                         Clock::duration silence) {
  std::vector<Change> gone;
  for (auto it = last_heard_.begin(); it != last_heard_.end();) {
    // A gap of exactly `silence` is already too long: with 10 s, an instance heard at 0 s survives
    // at 9 s and goes at 10 s.
    if (now - it->second < silence) {
      ++it;
      continue;
    }
    // Refers to the map's own key, so the entry may be erased only after the rooms are swept.
    const std::string& instance = it->first;
    for (auto& [room, seats] : rooms_) {
      for (auto s = seats.begin(); s != seats.end();) {
        if (s->second.instance == instance) {
          gone.push_back({room, s->first, s->second.quiet});
          s = seats.erase(s);
        } else {
          ++s;
        }
      }
    }
    it = last_heard_.erase(it);
  }
  return gone;
}

void RemoteMembers::Resume(Clock::time_point now) {
  for (auto& [instance, when] : last_heard_) when = now;
}

void RemoteMembers::Doubt(const std::string& room) {
  const auto r = rooms_.find(room);
  if (r == rooms_.end()) return;
  for (auto& [alias, seat] : r->second) seat.doubted = true;
}

std::vector<RemoteMembers::Change> RemoteMembers::DropDoubted() {
  std::vector<Change> gone;
  for (auto& [room, seats] : rooms_) {
    for (auto s = seats.begin(); s != seats.end();) {
      if (s->second.doubted) {
        gone.push_back({room, s->first, s->second.quiet});
        s = seats.erase(s);
      } else {
        ++s;
      }
    }
  }
  return gone;
}

void RemoteMembers::Forget(const std::string& room) {
  rooms_.erase(room);
}

// The map's std::less<> lets a string_view be looked up without building a string.
bool RemoteMembers::Has(const std::string& room, std::string_view alias) const {
  const auto r = rooms_.find(room);
  return r != rooms_.end() && r->second.find(alias) != r->second.end();
}

std::vector<std::string> RemoteMembers::Names(const std::string& room, std::size_t most) const {
  std::vector<std::string> names;
  const auto r = rooms_.find(room);
  if (r == rooms_.end()) return names;
  for (const auto& [alias, seat] : r->second) {
    if (names.size() >= most) break;
    names.push_back(alias);
  }
  return names;
}

std::size_t RemoteMembers::Members(const std::string& room) const {
  const auto r = rooms_.find(room);
  return r == rooms_.end() ? 0 : r->second.size();
}

std::size_t RemoteMembers::Members() const {
  std::size_t n = 0;
  for (const auto& [room, seats] : rooms_) n += seats.size();
  return n;
}

}  // namespace server::cluster
