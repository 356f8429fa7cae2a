#include "server/chat/notice_pacer.hpp"

#include <algorithm>

#include "server/chat/notices.hpp"
#include "server/config/limits.hpp"

namespace server::chat {

NoticePacer::Outcome NoticePacer::Add(Kind kind, std::string_view alias, Clock::time_point now) {
  Outcome out;
  Window& w = of(kind);
  Window& other = of(kind == Kind::kJoined ? Kind::kLeft : Kind::kJoined);
  // A late timer: the window ended before this notice, and its line goes first.
  if (w.end && now >= *w.end)
    if (auto line = close(w, kind)) out.send.push_back(std::move(*line));
  // Told in one line later, a join and its leave (or a leave and the return) would arrive
  // in the wrong order: neither is told.
  if (const auto it = other.collected.find(std::string(alias)); it != other.collected.end()) {
    other.collected.erase(it);
    return out;
  }
  if (!w.end) {
    w.end = now + limits::kNoticeWindow;
    w.notices = 0;
    w.collecting = w.overflowed && now < w.ended + limits::kNoticeWindow;
  }
  ++w.notices;
  if (!w.collecting && w.notices <= limits::kNoticesAtOnce) {
    out.send.push_back(kind == Kind::kJoined ? JoinedNotice(alias) : LeftNotice(alias));
    return out;
  }
  w.collecting = true;
  if (w.order.empty()) out.flush_at = *w.end;
  w.order.emplace_back(alias);
  w.collected.emplace(alias);
  return out;
}

std::vector<std::string> NoticePacer::Due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (const Kind kind : {Kind::kJoined, Kind::kLeft}) {
    Window& w = of(kind);
    if (!w.end || now < *w.end) continue;
    if (auto line = close(w, kind)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> NoticePacer::close(Window& w, Kind kind) {
  w.overflowed = w.notices > limits::kNoticesAtOnce;
  w.ended = *w.end;
  w.end.reset();
  w.collecting = false;
  std::optional<std::string> line;
  if (!w.collected.empty()) {
    std::vector<std::string_view> named;
    for (const std::string& alias : w.order) {
      if (named.size() == limits::kCoalescedNames) break;
      // Cancelled, or collected again after a cancel (then named once).
      if (!w.collected.contains(alias) ||
          std::find(named.begin(), named.end(), alias) != named.end())
        continue;
      named.push_back(alias);
    }
    line = CoalescedNotice(named, w.collected.size(), kind == Kind::kJoined ? "joined" : "left");
  }
  // A storm's names are not kept beyond its window.
  std::vector<std::string>().swap(w.order);
  std::unordered_set<std::string>().swap(w.collected);
  return line;
}

}  // namespace server::chat
