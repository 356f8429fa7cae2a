#include "server/cluster/roster.hpp"

#include <algorithm>

namespace server::cluster {

bool RemoteMembers::Join(const std::string& room, const std::string& instance,
                         const std::string& alias, bool quiet, Clock::time_point now) {
  Heard(instance, now);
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
  if (seat == r->second.end() || seat->second.instance != instance) return std::nullopt;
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
  for (auto it = seats.begin(); it != seats.end();) {
    const bool kept = it->second.instance != instance ||
                      std::any_of(members.begin(), members.end(),
                                  [&](const auto& m) { return m.first == it->first; });
    if (kept) {
      if (it->second.instance == instance) it->second.doubted = false;
      ++it;
    } else {
      removed.push_back({room, it->first, it->second.quiet});
      it = seats.erase(it);
    }
  }
  for (const auto& [alias, quiet] : members)
    if (seats.try_emplace(alias, Seat{instance, quiet}).second)
      added.push_back({room, alias, quiet});
  return {std::move(added), std::move(removed)};
}

void RemoteMembers::Heard(const std::string& instance, Clock::time_point now) {
  last_heard_[instance] = now;
}

std::vector<RemoteMembers::Change> RemoteMembers::Expire(Clock::time_point now,
                                                         Clock::duration silence) {
  std::vector<Change> gone;
  for (auto it = last_heard_.begin(); it != last_heard_.end();) {
    if (now - it->second < silence) {
      ++it;
      continue;
    }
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

bool RemoteMembers::Has(const std::string& room, std::string_view alias) const {
  const auto r = rooms_.find(room);
  return r != rooms_.end() && r->second.find(alias) != r->second.end();
}

std::vector<std::string> RemoteMembers::Names(const std::string& room) const {
  std::vector<std::string> names;
  const auto r = rooms_.find(room);
  if (r == rooms_.end()) return names;
  for (const auto& [alias, seat] : r->second) names.push_back(alias);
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
