#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/error.hpp"
#include "server/history/store.hpp"
#include "server/history/work_queue.hpp"

namespace server::history {

// History in an SQLite database, for one server: what rooms kept survives a restart.
//
// A thread of its own owns the connection and does the work in the order it was asked. It
// writes appended records in transactions that gather them for at most 20 ms (WAL, synchronous
// NORMAL: a commit is a write to the WAL file, which a killed process does not lose; a power
// cut may lose the last commits, never the database).
// A replay reads inside the open transaction, so it holds exactly what was appended before it,
// without waiting for a commit. Being the database's only reader as well, the thread never
// leaves a reader in the way of a checkpoint: the WAL file stays within a few MiB however many
// replays run. Start-up reads only the file's header and one row; rooms are read when someone
// joins them.
class SqliteStore final : public Store {
 public:
  // Opens the database at `path`, making it (mode 0600) when no file is there. Refuses without
  // writing to it a file that is not such a database, is damaged, or was made by a newer
  // version. The error is one line that names the path.
  static common::Result<std::unique_ptr<SqliteStore>> Open(const std::string& path, Limits limits,
                                                           Hooks hooks);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void Append(std::vector<Record> batch, std::function<void()> stored = {}) override;
  void Replay(std::string room, std::function<void(ReplayResult)> done) override;
  void Close() override;
  Counters Count() const override;

  const std::string& Path() const { return path_; }

 private:
  struct Native;  // the connection and its statements: the writer thread's alone
  SqliteStore(std::string path, Limits limits, Hooks hooks, std::unique_ptr<Native> native);
  void run();
  void pass(std::vector<WorkQueue::Item>& items);
  void commit();
  common::Result<void> begin();
  common::Result<void> insert(const Record& r);
  common::Result<void> finish(bool prune_by_age);
  common::Result<void> prune(bool by_age);
  void abort(const std::string& why);
  void answer(WorkQueue::Item& item);

  const std::string path_;
  const Limits limits_;
  const Hooks hooks_;
  std::unique_ptr<Native> native_;
  WorkQueue queue_;
  std::thread thread_;

  // The writer thread's.
  std::uint64_t total_ = 0;  // Size of every kept record, as the database's meta row says
  // The open transaction.
  bool in_txn_ = false;
  std::chrono::steady_clock::time_point txn_started_{};
  std::uint64_t total_before_ = 0;
  std::size_t txn_records_ = 0;
  std::size_t txn_bytes_ = 0;
  std::unordered_set<std::string> txn_rooms_;
  std::vector<std::function<void()>> stored_callbacks_;  // posted at the next commit
  bool failing_ = false;
  bool read_failing_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point prune_at_{};

  std::atomic<std::uint64_t> stored_{0}, dropped_{0}, skipped_{0};
};

}  // namespace server::history
