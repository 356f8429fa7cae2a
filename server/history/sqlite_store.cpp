#include "server/history/sqlite_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/worker_thread.hpp"
#include "server/history/sqlite.hpp"

namespace server::history {
namespace {

using namespace std::chrono_literals;

// Marks the file as ours in its header ("mrmo"), next to the layout's version.
constexpr std::int64_t kApplicationId = 0x6d726d6f;
constexpr std::int64_t kSchemaVersion = 1;

// Records waiting for the writer; beyond this a stuck disk costs history, not memory.
constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
// A transaction stays open this long for more records to join it (each commit rewrites the
// pages it touched, so one per append would cost several page writes per message), and is
// committed earlier once it holds this much. A killed process loses at most this window plus
// what was still queued.
constexpr auto kCommitEvery = 20ms;
constexpr std::size_t kTransactionRecords = 5000;
constexpr std::size_t kTransactionBytes = std::size_t{4} << 20;
// Old records are dropped at most this often, and at most this many per transaction, so that
// a restart after a long pause does not hold the writer for long.
constexpr auto kPruneEvery = 1s;
constexpr std::size_t kPruneRows = 10000;
// While writing fails, how often it is tried again.
constexpr auto kRetryEvery = 1s;

constexpr const char* kSchema = R"(
CREATE TABLE message (
  seq INTEGER PRIMARY KEY,  -- arrival over all rooms: oldest first when dropping
  room BLOB NOT NULL,       -- bytes, compared exactly
  line BLOB NOT NULL,
  time INTEGER NOT NULL,    -- milliseconds since 1970 UTC
  origin INTEGER NOT NULL,
  serial INTEGER NOT NULL
);
CREATE INDEX message_by_room ON message (room, seq);
CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO meta VALUES ('bytes', 0);
)";

std::int64_t toDb(std::uint64_t v) {
  return std::bit_cast<std::int64_t>(v);
}
std::uint64_t fromDb(std::int64_t v) {
  return std::bit_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> queryInt(const sqlite::Db& db, const char* sql) {
  auto st = sqlite::Statement::Prepare(db, sql);
  if (!st || st->Step() != SQLITE_ROW || st->Type(0) != SQLITE_INTEGER) return std::nullopt;
  return st->Int(0);
}

// Opens the file without changing a byte of it until it is known to be ours (or empty).
common::Result<sqlite::Db> openDb(const std::string& path) {
  const auto fail = [&](std::string_view why) {
    return common::Fail(fmt::format("{}: {}", path, why));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(std::strerror(errno));
    // Made here rather than by SQLite, for its mode: what was said in rooms is not for others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return fail(fmt::format("cannot create: {}", std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const bool empty = st.st_size == 0;

  // Debian's SQLite reads a name starting with "file:" as a URI, with options of its own.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite::Db db(raw);
  if (rc != SQLITE_OK) return fail(fmt::format("cannot open: {}", db.ErrorText()));
  // A file we may read but not write opens read-only without a word.
  if (sqlite3_db_readonly(raw, "main") == 1) return fail("cannot open for writing");
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Another process (sqlite3 looking in) may hold the lock for a moment.
  sqlite3_busy_timeout(raw, 5000);

  const auto app = queryInt(db, "PRAGMA application_id");
  if (!app)
    return fail(
        fmt::format("not a murmurino-server history database, or damaged ({})", db.ErrorText()));
  if (!empty) {
    if (*app != kApplicationId) return fail("not a murmurino-server history database");
    const auto version = queryInt(db, "PRAGMA user_version");
    if (!version || *version < 1) return fail("damaged: no schema version");
    if (*version > kSchemaVersion) return fail("made by a newer murmurino-server");
  }
  // WAL: writers never wait for readers, and a power cut leaves a database that opens.
  // NORMAL: a commit is not synced, but the WAL is only ever appended to.
  // secure_delete FAST: what a room no longer keeps is erased from pages written anyway,
  // without the extra writes of a full erase (Debian builds it fully on).
  if (auto r = db.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                       "PRAGMA journal_size_limit = 4194304; PRAGMA cell_size_check = ON;"
                       "PRAGMA secure_delete = FAST; PRAGMA foreign_keys = OFF;");
      !r)
    return fail(fmt::format("cannot open: {}", r.error().Message()));
  {
    auto mode = sqlite::Statement::Prepare(db, "PRAGMA journal_mode");
    std::optional<std::string> m;
    if (mode && mode->Step() == SQLITE_ROW) m = mode->Bytes(0);
    if (m != "wal") return fail("cannot open: write-ahead logging is not available here");
  }
  if (empty) {
    const std::string make =
        fmt::format("BEGIN; PRAGMA application_id = {}; PRAGMA user_version = {}; {} COMMIT;",
                    kApplicationId, kSchemaVersion, kSchema);
    if (auto r = db.Exec(make.c_str()); !r) {
      db.Exec("ROLLBACK");
      return fail(fmt::format("cannot create: {}", r.error().Message()));
    }
  }
  return db;
}

}  // namespace

struct SqliteStore::Native {
  sqlite::Db db;
  sqlite::Statement insert, trim, scan, drop, total, replay;
};

common::Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path,
                                                               Limits limits, Hooks hooks) {
  auto db = openDb(path);
  if (!db) return std::unexpected(db.error());
  auto n = std::make_unique<Native>();
  n->db = std::move(*db);
  const auto damaged = [&](const common::Error& e) {
    return common::Fail(fmt::format("{}: damaged: {}", path, e.Message()));
  };
  const std::pair<sqlite::Statement*, std::string_view> statements[] = {
      {&n->insert,
       "INSERT INTO message (room, line, time, origin, serial) VALUES (?1, ?2, ?3, ?4, ?5)"},
      // Everything of the room but its newest ?2.
      {&n->trim,
       "DELETE FROM message WHERE room = ?1 AND seq <= (SELECT seq FROM message WHERE room = ?1 "
       "ORDER BY seq DESC LIMIT 1 OFFSET ?2) RETURNING length(room) + length(line)"},
      {&n->scan, "SELECT seq, length(room) + length(line), time FROM message ORDER BY seq"},
      {&n->drop, "DELETE FROM message WHERE seq <= ?1"},
      {&n->total, "UPDATE meta SET value = ?1 WHERE key = 'bytes'"},
      {&n->replay,
       "SELECT room, line, time, origin, serial FROM message WHERE room = ?1 "
       "ORDER BY seq DESC LIMIT ?2"},
  };
  for (const auto& [st, sql] : statements) {
    auto prepared = sqlite::Statement::Prepare(n->db, sql);
    if (!prepared) return damaged(prepared.error());
    *st = std::move(*prepared);
  }
  // A full check reads the whole file (about 0.4 s per 100 MiB): too slow for every start.
  // Walking both edges of the table and of its index finds a file cut short or a damaged
  // tree's top in a few page reads; damage further in shows when a room is read or written,
  // and history then stops with one line while chat goes on. One aggregate per query: SQLite
  // answers a lone min() or max() of an indexed column with one descent, two together with a
  // scan of the whole table.
  for (const char* probe : {"SELECT min(seq) FROM message", "SELECT max(seq) FROM message",
                            "SELECT min(room) FROM message", "SELECT max(room) FROM message"}) {
    auto st = sqlite::Statement::Prepare(n->db, probe);
    if (!st) return damaged(st.error());
    if (st->Step() != SQLITE_ROW) return damaged(common::Error(n->db.ErrorText()));
  }
  const auto total = queryInt(n->db, "SELECT value FROM meta WHERE key = 'bytes'");
  if (!total || *total < 0) return common::Fail(fmt::format("{}: damaged: no byte count", path));
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, limits, std::move(hooks), std::move(n)));
  store->total_ = static_cast<std::uint64_t>(*total);
  store->thread_ = common::WorkerThread([s = store.get()] { s->run(); });
  return store;
}

SqliteStore::SqliteStore(std::string path, Limits limits, Hooks hooks,
                         std::unique_ptr<Native> native)
    : path_(std::move(path)),
      limits_(limits),
      hooks_(std::move(hooks)),
      native_(std::move(native)),
      queue_(kQueueBytes) {}

SqliteStore::~SqliteStore() {
  Close();
}

void SqliteStore::Append(std::vector<Record> batch, std::function<void()> stored) {
  queue_.Offer(std::move(batch), std::move(stored), hooks_, dropped_, [this] {
    return fmt::format(
        "history: writing {} falls behind; messages are not recorded until it catches up", path_);
  });
}

void SqliteStore::Replay(std::string room, std::function<void(ReplayResult)> done) {
  queue_.Ask(std::move(room), std::move(done), hooks_);
}

void SqliteStore::Close() {
  if (!thread_.joinable()) return;
  queue_.Stop();
  thread_.join();
}

Counters SqliteStore::Count() const {
  return {stored_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          skipped_.load(std::memory_order_relaxed)};
}

void SqliteStore::run() {
  std::vector<WorkQueue::Item> items;
  for (;;) {
    const auto until =
        in_txn_ ? txn_started_ + kCommitEvery : std::chrono::steady_clock::now() + kPruneEvery;
    const bool more = queue_.Take(until, items);
    pass(items);
    const auto now = std::chrono::steady_clock::now();
    if (!more || !in_txn_ || now >= txn_started_ + kCommitEvery) commit();
    if (!more) break;
  }
  // Everything is written: fold the WAL into the database, so that the file alone holds it.
  native_->db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  native_.reset();
}

// Work is done in the order it was asked: a replay reads inside the open transaction, which
// holds the appends asked before it (a connection sees its own uncommitted rows), so it shows
// exactly what the room had delivered when the newcomer joined, without waiting for a commit.
void SqliteStore::pass(std::vector<WorkQueue::Item>& items) {
  for (auto& item : items) {
    if (item.done) {
      answer(item);
      continue;
    }
    if (item.stored) stored_callbacks_.push_back(std::move(item.stored));
    for (const Record& r : item.append) {
      // While writing fails, records are dropped until the next try is due.
      if (limits_.per_room == 0 || !Fits(r, limits_) || Size(r) > limits_.max_bytes ||
          (failing_ && std::chrono::steady_clock::now() < retry_at_)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto ok = insert(r);
      if (ok && (txn_records_ >= kTransactionRecords || txn_bytes_ >= kTransactionBytes))
        ok = finish(false);
      if (!ok) abort(ok.error().Message());
    }
  }
}

// Ends the open transaction (and drops what is too old every so often), then tells the
// appends' senders.
void SqliteStore::commit() {
  const auto now = std::chrono::steady_clock::now();
  const bool prune_due = now >= prune_at_ && (!failing_ || now >= retry_at_);
  if (prune_due) prune_at_ = now + kPruneEvery;
  if (in_txn_ || prune_due)
    if (auto ok = finish(prune_due); !ok) abort(ok.error().Message());
  for (auto& s : stored_callbacks_) hooks_.post(std::move(s));
  stored_callbacks_.clear();
}

common::Result<void> SqliteStore::begin() {
  if (in_txn_) return {};
  if (!native_->db.Exec("BEGIN IMMEDIATE")) return common::Fail(native_->db.ErrorText());
  in_txn_ = true;
  txn_started_ = std::chrono::steady_clock::now();
  total_before_ = total_;
  return {};
}

common::Result<void> SqliteStore::insert(const Record& r) {
  Native& n = *native_;
  if (auto ok = begin(); !ok) return ok;
  n.insert.Reset();
  n.insert.BindBytes(1, r.room);
  n.insert.BindBytes(2, r.line);
  n.insert.Bind(3, r.time.time_since_epoch().count());
  n.insert.Bind(4, toDb(r.id.origin));
  n.insert.Bind(5, toDb(r.id.serial));
  const int rc = n.insert.Step();
  n.insert.Reset();
  if (rc != SQLITE_DONE) return common::Fail(n.db.ErrorText());
  total_ += Size(r);
  ++txn_records_;
  txn_bytes_ += static_cast<std::size_t>(Size(r));
  txn_rooms_.insert(r.room);
  return {};
}

// Brings the rooms written to back to their count, drops what is too old or too much, and
// commits.
common::Result<void> SqliteStore::finish(bool prune_by_age) {
  Native& n = *native_;
  if (auto ok = begin(); !ok) return ok;
  for (const std::string& room : txn_rooms_) {
    n.trim.Reset();
    n.trim.BindBytes(1, room);
    n.trim.Bind(2, static_cast<std::int64_t>(limits_.per_room));
    int rc = SQLITE_DONE;
    while ((rc = n.trim.Step()) == SQLITE_ROW)
      total_ -= std::min<std::uint64_t>(total_, fromDb(n.trim.Int(0)));
    n.trim.Reset();
    if (rc != SQLITE_DONE) return common::Fail(n.db.ErrorText());
  }
  if (prune_by_age || total_ > limits_.max_bytes)
    if (!prune(prune_by_age)) return common::Fail(n.db.ErrorText());
  // Unchanged, nothing is written: an idle server does not touch the disk every second.
  if (total_ != total_before_) {
    n.total.Reset();
    n.total.Bind(1, static_cast<std::int64_t>(total_));
    const int rc = n.total.Step();
    n.total.Reset();
    if (rc != SQLITE_DONE) return common::Fail(n.db.ErrorText());
  }
  if (!n.db.Exec("COMMIT")) return common::Fail(n.db.ErrorText());
  stored_.fetch_add(txn_records_, std::memory_order_relaxed);
  if (failing_ && txn_records_ > 0) {
    if (hooks_.log) hooks_.log(fmt::format("history: writing {} again", path_));
    failing_ = false;
  }
  queue_.CaughtUp();
  in_txn_ = false;
  txn_records_ = 0;
  txn_bytes_ = 0;
  txn_rooms_.clear();
  return {};
}

// A write failed: what this transaction held is lost, and recording pauses.
void SqliteStore::abort(const std::string& why) {
  // Some errors (a full disk) roll the transaction back by themselves.
  if (sqlite3_get_autocommit(native_->db.get()) == 0) native_->db.Exec("ROLLBACK");
  dropped_.fetch_add(txn_records_, std::memory_order_relaxed);
  if (in_txn_) total_ = total_before_;
  in_txn_ = false;
  txn_records_ = 0;
  txn_bytes_ = 0;
  txn_rooms_.clear();
  if (!failing_ && hooks_.log)
    hooks_.log(fmt::format("history: cannot write {}: {}; not recording until writing works again",
                           path_, why));
  failing_ = true;
  retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
}

// Drops the oldest records while they are past their age or all rooms hold too much.
common::Result<void> SqliteStore::prune(bool by_age) {
  Native& n = *native_;
  const auto cutoff = (Now(hooks_) - limits_.max_age).time_since_epoch().count();
  std::int64_t last = -1;
  std::uint64_t freed = 0;
  std::size_t rows = 0;
  int rc = SQLITE_DONE;
  n.scan.Reset();
  while (rows < kPruneRows && (rc = n.scan.Step()) == SQLITE_ROW) {
    const bool old = by_age && n.scan.Int(2) < cutoff;
    if (!old && total_ - std::min(total_, freed) <= limits_.max_bytes) break;
    last = n.scan.Int(0);
    freed += fromDb(n.scan.Int(1));
    ++rows;
  }
  n.scan.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return common::Fail("");
  if (last < 0) return {};
  n.drop.Reset();
  n.drop.Bind(1, last);
  if (n.drop.Step() != SQLITE_DONE) return common::Fail("");
  total_ -= std::min(total_, freed);
  return {};
}

void SqliteStore::answer(WorkQueue::Item& item) {
  Native& n = *native_;
  std::vector<Record> got;
  std::size_t malformed = 0;
  n.replay.Reset();
  n.replay.BindBytes(1, item.room);
  n.replay.Bind(2, static_cast<std::int64_t>(limits_.per_room));
  int rc;
  while ((rc = n.replay.Step()) == SQLITE_ROW) {
    auto room = n.replay.Bytes(0);
    auto line = n.replay.Bytes(1);
    if (!room || !line || n.replay.Type(2) != SQLITE_INTEGER ||
        n.replay.Type(3) != SQLITE_INTEGER || n.replay.Type(4) != SQLITE_INTEGER) {
      ++malformed;
      continue;
    }
    got.push_back(Record{std::move(*room), std::move(*line),
                         Time(std::chrono::milliseconds(n.replay.Int(2))),
                         MessageId{fromDb(n.replay.Int(3)), fromDb(n.replay.Int(4))}});
  }
  const std::string why = rc == SQLITE_DONE ? "" : n.db.ErrorText();
  n.replay.Reset();
  ReplayResult result;
  if (rc != SQLITE_DONE) {
    result.available = false;
    if (!read_failing_ && hooks_.log)
      hooks_.log(fmt::format("history: cannot read {}: {}", path_, why));
    read_failing_ = true;
  } else {
    read_failing_ = false;
    std::reverse(got.begin(), got.end());
    Checked checked = Check(std::move(got), item.room, limits_, Now(hooks_));
    result.records = std::move(checked.records);
    result.skipped = checked.skipped + malformed;
    skipped_.fetch_add(result.skipped, std::memory_order_relaxed);
  }
  hooks_.post([done = std::move(item.done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

}  // namespace server::history
