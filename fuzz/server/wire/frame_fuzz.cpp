// Client bytes to the frame reader: the events do not depend on how reads split the bytes, no
// message is over the limit, and the reader never waits on more than one frame's header and
// an admissible payload: a frame that could not be taken is refused from its header alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/wire/frame.hpp"

namespace {

using server::wire::Event;
using server::wire::FrameReader;

constexpr std::size_t kMaxMessage = 300;
// The longest header (2 + 8 length bytes + mask) and the longest payload a frame may carry.
constexpr std::size_t kMaxHeld = 14 + std::max<std::size_t>(kMaxMessage, 125);

// Where the last whole frame in `bytes` ends, from the headers alone.
std::size_t lastBoundary(std::string_view bytes) {
  std::size_t b = 0;
  for (;;) {
    const std::size_t avail = bytes.size() - b;
    if (avail < 2) return b;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + b);
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 6;
    if (len == 126) {
      if (avail < 4) return b;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 8;
    } else if (len == 127) {
      if (avail < 10) return b;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
      header = 14;
    }
    if (avail < header || avail - header < len) return b;
    b += header + static_cast<std::size_t>(len);
  }
}

struct Run {
  std::vector<Event> events;
};

bool same(const Event& a, const Event& b) {
  return a.kind == b.kind && a.payload == b.payload && a.code == b.code;
}

Run feed(std::string_view stream, std::string_view steps, bool via_prepare) {
  FrameReader reader(kMaxMessage);
  Run run;
  bool failed = false;
  std::size_t fed = 0;
  std::size_t k = 0;
  while (fed < stream.size()) {
    std::size_t step = stream.size();
    if (!steps.empty()) step = 1 + static_cast<unsigned char>(steps[k++ % steps.size()]) % 40;
    step = std::min(step, stream.size() - fed);
    const auto chunk = stream.substr(fed, step);
    if (via_prepare) {
      // Asks for more than comes, as a socket read does.
      const auto space = reader.Prepare(step + 7);
      std::copy(chunk.begin(), chunk.end(), space.begin());
      reader.Commit(step);
    } else {
      reader.Append(chunk);
    }
    fed += step;
    for (;;) {
      Event e = reader.Next();
      if (e.kind == Event::Kind::kNeedMore) break;
      if (failed) std::abort();  // nothing after a failure
      if (e.kind == Event::Kind::kFail) failed = true;
      if (e.kind == Event::Kind::kMessage && e.payload.size() > kMaxMessage) std::abort();
      if ((e.kind == Event::Kind::kPing || e.kind == Event::Kind::kClose) && e.payload.size() > 125)
        std::abort();
      run.events.push_back(std::move(e));
    }
    if (!failed) {
      const std::size_t held = fed - lastBoundary(stream.substr(0, fed));
      if (held > kMaxHeld) std::abort();
      if (reader.HasBuffered() != (held > 0)) std::abort();
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes, up to a '|', give the read sizes; the rest is the stream.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view steps;
  if (const auto bar = input.find('|'); bar != std::string_view::npos && bar <= 16) {
    steps = input.substr(0, bar);
    input.remove_prefix(bar + 1);
  }
  const Run whole = feed(input, {}, false);
  const Run split = feed(input, steps.empty() ? std::string_view("\x00", 1) : steps, true);
  if (whole.events.size() != split.events.size()) std::abort();
  for (std::size_t i = 0; i < whole.events.size(); ++i)
    if (!same(whole.events[i], split.events[i])) std::abort();
  return 0;
}
