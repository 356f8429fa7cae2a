// A kept record as it comes back from JetStream, on arbitrary bytes: what decodes must encode
// back to the very same bytes, and what the check lets through must be a line a room could
// have delivered, of the room asked for, within the limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/history/record.hpp"
#include "server/history/record_codec.hpp"

namespace history = server::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  history::Limits limits;
  limits.per_room = 1 + data[0] % 8;
  limits.max_line = 64;
  limits.max_replay_bytes = 200;
  // Several records, one per NUL-separated piece.
  std::vector<history::Record> got;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto r = history::DecodeRecord(piece, "room");
    if (!r) continue;
    if (history::EncodeRecord(*r) != piece) std::abort();
    got.push_back(std::move(*r));
  }
  const history::Time now(std::chrono::milliseconds(1709294400000));
  const auto checked = history::Check(got, "room", limits, now);
  if (checked.records.size() > limits.per_room) std::abort();
  if (checked.records.size() + checked.skipped > got.size()) std::abort();
  std::size_t bytes = 0;
  for (const auto& r : checked.records) {
    if (r.room != "room" || !history::LineFits(r.line, limits.max_line)) std::abort();
    if (r.time > now + history::kClockSkew || r.time < now - limits.max_age) std::abort();
    bytes += r.line.size();
  }
  if (bytes > limits.max_replay_bytes) std::abort();
  return 0;
}
