/*
 * Decides what a store may keep and what a replay returns. Fits judges one record; Check applies
 * it again to what a store gave back, drops what is foreign, repeated or out of time, then trims
 * from the oldest end to the count and byte limits.
 */
#include "server/history/record.hpp"

#include <algorithm>
#include <utility>

#include "common/utf8.hpp"

namespace server::history {
namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto d = common::DecodeUtf8(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Marks every record whose id an older one already had.
std::vector<bool> repeats(const std::vector<Record>& got) {
  // Pairs sort by id, then index, so the oldest of equal ids stays unmarked: ids A, B, A sort to
  // (A,0), (A,2), (B,1), and only index 2 is marked.
  std::vector<std::pair<MessageId, std::size_t>> ids;
  ids.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); ++i) ids.emplace_back(got[i].id, i);
  std::sort(ids.begin(), ids.end());
  std::vector<bool> repeated(got.size(), false);
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i].first == ids[i - 1].first) repeated[ids[i].second] = true;
  return repeated;
}

}  // namespace

bool LineFits(std::string_view line, std::size_t max_line) {
  if (line.empty() || line.size() > max_line) return false;
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  return validUtf8(line);
}

bool Fits(const Record& r, const Limits& limits) {
  return !r.room.empty() && r.room.size() <= limits.max_room && LineFits(r.line, limits.max_line);
}

Checked Check(std::vector<Record> got, std::string_view room, const Limits& limits, Time now) {
  Checked out;
  // An id counts as taken even when the older record holding it is itself skipped below.
  const auto repeated = repeats(got);
  const Time oldest = now - limits.max_age;
  const Time newest = now + kClockSkew;
  std::vector<Record> kept;
  kept.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    Record& r = got[i];
    if (r.room != room || !Fits(r, limits) || r.time > newest || repeated[i]) {
      ++out.skipped;
      continue;
    }
    if (r.time < oldest) continue;
    kept.push_back(std::move(r));
  }
  // The newest ones win, first by count, then by bytes.
  std::size_t first = kept.size() > limits.per_room ? kept.size() - limits.per_room : 0;
  std::size_t bytes = 0;
  // Line sizes 5, 4, 3 with a limit of 8 sum to 3, 7, 12, so first becomes 1 and the last two
  // stay. A newest line over the limit leaves nothing.
  for (std::size_t i = kept.size(); i > first; --i) {
    bytes += kept[i - 1].line.size();
    if (bytes > limits.max_replay_bytes) {
      first = i;
      break;
    }
  }
  out.records.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(kept.end()));
  return out;
}

}  // namespace server::history
