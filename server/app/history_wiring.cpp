#include "server/app/history_wiring.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <random>

#include "server/config/limits.hpp"
#include "server/history/default_path.hpp"
#include "server/history/jetstream_store.hpp"
#include "server/history/memory_store.hpp"
#include "server/history/sqlite_store.hpp"

namespace server::app {
namespace {

std::uint64_t randomOrigin() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

history::Limits limitsOf(const config::Options& o) {
  history::Limits l;
  l.per_room = o.history;
  l.max_age = o.history_age;
  l.max_bytes = o.history_max_bytes;
  // A room name fits in the upgrade request; a line is an alias (4 bytes a character at
  // most), ": " and a body whose repair into UTF-8 can triple it.
  l.max_room = limits::kRequestHead;
  l.max_line = o.max_alias * 4 + 2 + o.max_message * 3;
  // A replay fits in the newcomer's send queue, with room for what is said meanwhile.
  l.max_replay_bytes = std::min(l.max_replay_bytes, o.send_queue / 2);
  return l;
}

void logLine(const std::string& text) {
  std::fprintf(stderr, "murmurino-server: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

common::Result<std::unique_ptr<HistoryWiring>> HistoryWiring::Open(const config::Options& options,
                                                                   Where where) {
  if (options.history == 0) return nullptr;
  const history::Limits limits = limitsOf(options);
  const history::Hooks hooks{where.post, where.log ? where.log : logLine, {}};
  std::unique_ptr<history::Store> store;
  std::string describe;
  std::uint64_t origin = randomOrigin();
  if (!options.nats.empty()) {
    // The cluster's instance id is the origin, so that other instances know whose ids
    // arrive with its messages.
    std::from_chars(where.instance.data(), where.instance.data() + where.instance.size(), origin,
                    16);
    auto js = history::JetStreamStore::Open(
        {options.nats, where.nats_address, options.nats_creds, options.nats_prefix, where.token},
        limits, hooks);
    if (!js) return std::unexpected(js.error());
    describe = fmt::format("JetStream stream {}", (*js)->Stream());
    store = std::move(*js);
  } else if (options.history_file == "memory") {
    describe = "memory only";
    store = std::make_unique<history::MemoryStore>(limits, hooks);
  } else {
    std::string path = options.history_file;
    if (path.empty()) {
      auto p = history::DefaultPath();
      if (!p) return std::unexpected(p.error());
      path = std::move(*p);
    }
    auto db = history::SqliteStore::Open(path, limits, hooks);
    if (!db) return std::unexpected(db.error());
    describe = fmt::format("file {}", path);
    store = std::move(*db);
  }
  return std::unique_ptr<HistoryWiring>(
      new HistoryWiring(std::move(store), origin, std::move(where), std::move(describe)));
}

HistoryWiring::HistoryWiring(std::unique_ptr<history::Store> store, std::uint64_t origin,
                             Where where, std::string describe)
    : store_(std::move(store)),
      origin_(origin),
      where_(std::move(where)),
      describe_(std::move(describe)) {}

HistoryWiring::~HistoryWiring() {
  Close();
}

chat::Stamp HistoryWiring::NextStamp() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return {origin_, ++serial_, now.time_since_epoch().count()};
}

void HistoryWiring::Delivered(const chat::Seated& seat, std::string_view, std::string_view line,
                              const chat::Stamp& stamp) {
  if (closed_) return;
  pending_.push_back(history::Record{seat.room,
                                     std::string(line),
                                     history::Time(std::chrono::milliseconds(stamp.time_ms)),
                                     {stamp.origin, stamp.serial}});
  schedule();
}

void HistoryWiring::AfterStored(std::function<void()> relay) {
  if (closed_) return relay();
  relays_.push_back(std::move(relay));
  schedule();
}

void HistoryWiring::Replay(const std::string& room,
                           std::function<void(history::ReplayResult)> done) {
  // What the room delivered before the newcomer sat down goes to the store first.
  flush();
  if (closed_) {
    return where_.post([done = std::move(done)] { done(history::ReplayResult{false, {}, 0}); });
  }
  store_->Replay(room, std::move(done));
}

void HistoryWiring::Close() {
  if (closed_) return;
  flush();
  closed_ = true;
  store_->Close();
}

history::Counters HistoryWiring::Count() const {
  return store_->Count();
}

// One batch per turn of the loop: everything said while handling what was read at once.
void HistoryWiring::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  where_.post([this] {
    scheduled_ = false;
    flush();
  });
}

void HistoryWiring::flush() {
  if (closed_ || (pending_.empty() && relays_.empty())) return;
  std::function<void()> stored;
  if (!relays_.empty())
    stored = [relays = std::move(relays_)] {
      for (const auto& r : relays) r();
    };
  relays_.clear();
  store_->Append(std::move(pending_), std::move(stored));
  pending_.clear();
}

}  // namespace server::app
