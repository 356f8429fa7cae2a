/*
 * Exercises the history store that keeps its records in an SQLite file, and the choice of that
 * file's default place. The fixture gives a test its own temporary directory, database path and
 * I/O loop; the store gets its hooks from the loop, and answers and log lines are collected there.
 * Small helpers read, overwrite or query the file directly, so a test can damage it or check it
 * independently of the store. Most of that happens after the store has been closed or destroyed,
 * since its queued writes are in the file only then. Failures are provoked for real, with file
 * modes, a file size limit and a killed child process.
 */
#include "server/history/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "io_loop.hpp"
#include "server/history/default_path.hpp"
#include "support/process.hpp"

namespace {

using namespace historytest;
using server::history::Limits;
using server::history::SqliteStore;

// Reads in binary, so that the bytes can be compared or altered and written back unchanged. A file
// that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed before the
// function returns and the next open sees the new bytes.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL on a database of the test's own, as another program would.
void sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // The message is copied before it is freed, and the database is closed before the final check,
  // because a failing ASSERT returns at once. It returns from this helper only; the calling test
  // goes on.
  const std::string why = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// Gives the first column of the first row, or -1 if the query cannot be prepared or has no row. An
// aggregate such as max() over no rows still gives a row, with NULL, which reads as 0. The open is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value.
std::int64_t sqlInt(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

std::string sqlText(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::string v;
  // The text belongs to the statement and is gone once it is finalized, so it is copied into v
  // here.
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Members are destroyed in reverse order, so the loop goes first and the directory last. Stores
// are locals of the tests and are gone before any of them, which matters because they hold hooks
// into loop_.
class SqliteStoreTest : public testing::Test {
 protected:
  // On failure this records the error text and returns null, so callers follow it with
  // ASSERT_TRUE. The error is read only when the expectation fails, as a successful result has
  // none.
  std::unique_ptr<SqliteStore> Open(const Limits& limits = {}) {
    auto s = SqliteStore::Open(path_, limits, loop_.Hooks());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  testsupport::TempDir dir_;
  // Built from dir_, which therefore has to be declared above it.
  std::string path_ = dir_.Path() + "/history.db";
  IoLoop loop_;
};

TEST_F(SqliteStoreTest, WhatWasKeptSurvivesARestart) {
  Limits limits;
  // Room name and line both count towards this. The first two records take 3 + 11 = 14 bytes each
  // and the third 3 + 174 = 177, together 205; dropping the oldest leaves 191, which fits.
  limits.max_bytes = 200;
  {
    // The inner scope destroys this store before the file is opened again, which stands for the
    // restart.
    auto store = Open(limits);
    ASSERT_TRUE(store);
    loop_.AppendStored(*store, {Rec("ops", "ann: before", 1), Rec("dev", "bob: before", 2)});
  }
  auto store = Open(limits);
  ASSERT_TRUE(store);
  EXPECT_EQ(Lines(loop_.Replay(*store, "ops")), (std::vector<std::string>{"ann: before"}));
  // The bytes kept before the restart still count: the oldest goes first.
  loop_.AppendStored(*store, {Rec("new", "cy: " + std::string(170, 'x'), 3)});
  EXPECT_TRUE(loop_.Replay(*store, "ops").records.empty());
  EXPECT_EQ(Lines(loop_.Replay(*store, "dev")), (std::vector<std::string>{"bob: before"}));
  EXPECT_EQ(loop_.Replay(*store, "new").records.size(), 1u);
  store->Close();
  // Closed cleanly, the database is whole in its file, without a WAL beside it.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal") &&
               std::filesystem::file_size(path_ + "-wal") > 0);
  EXPECT_EQ(sqlText(path_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlInt(path_, "SELECT count(*) FROM message"), 2);
  // The running total in the table has to match the two surviving rows: the long one in "new" and
  // the one in "dev".
  EXPECT_EQ(sqlInt(path_, "SELECT value FROM meta WHERE key = 'bytes'"), 3 + 174 + 3 + 11);
}

TEST_F(SqliteStoreTest, ANewFileIsPrivate) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing a record while the store stays open makes sure that there is a WAL file to look at. It
  // holds message text too, so it needs the same mode as the database.
  loop_.AppendStored(*store, {Rec("ops", "ann: x", 1)});
  ASSERT_EQ(::stat((path_ + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files that are not ours, damaged, or from a newer version: refused with one line naming
// the file, and left exactly as they were.
TEST_F(SqliteStoreTest, RefusesWhatIsNotOursAndChangesNothing) {
  std::string random(8192, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>(rng());
  const struct {
    const char* name;
    // Builds the file at the given path. An ASSERT that fails inside one of these lambdas leaves
    // the lambda, not the test.
    std::function<void(const std::string&)> make;
    const char* says;
  } cases[] = {
      {"text", [](const std::string& p) { writeFile(p, "my notes\n"); },
       "not a murmurino-server history database"},
      {"short", [](const std::string& p) { writeFile(p, "SQLite"); },
       "not a murmurino-server history database"},
      {"random", [&](const std::string& p) { writeFile(p, random); },
       "not a murmurino-server history database"},
      {"another program's database",
       [](const std::string& p) {
         sql(p, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');");
       },
       "not a murmurino-server history database"},
      {"marked as ours, but empty",
       [](const std::string& p) {
         // The application id is enough for the file to count as ours, so the complaint is about
         // damage and not about a foreign file.
         sql(p, "PRAGMA application_id = 1836215663; CREATE TABLE t (x);");
       },
       "damaged"},
      {"ours from a newer version",
       [&](const std::string& p) {
         // The real tables are missing here as well, yet the answer has to be about the version: a
         // newer layout must not be reported as damage.
         sql(p,
             "PRAGMA application_id = 1836215663; PRAGMA user_version = 99; CREATE TABLE t (x);");
       },
       "made by a newer murmurino-server"},
      {"ours with its tables gone",
       [&](const std::string& p) {
         {
           // The loop is declared before the store and so outlives it. Both are gone at the end of
           // the block, so the file is closed before it is altered.
           IoLoop loop;
           auto s = SqliteStore::Open(p, {}, loop.Hooks());
           ASSERT_TRUE(s);
         }
         sql(p, "DROP TABLE meta;");
       },
       "damaged"},
      {"ours cut short",
       [&](const std::string& p) {
         {
           IoLoop loop;
           Limits limits;
           // 3000 records over 7 rooms are up to 429 in a room. The limit is set well above that
           // so that nothing is trimmed and the file is large enough to lose half.
           limits.per_room = 10000;
           auto s = SqliteStore::Open(p, limits, loop.Hooks());
           ASSERT_TRUE(s);
           std::vector<Record> batch;
           for (std::uint64_t i = 1; i <= 3000; ++i)
             batch.push_back(
                 Rec("room" + std::to_string(i % 7), "ann: " + std::string(500, 'x'), i));
           loop.AppendStored(**s, batch);
         }
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       },
       "damaged"},
      {"ours with the top of its table damaged",
       [&](const std::string& p) {
         {
           IoLoop loop;
           auto s = SqliteStore::Open(p, {}, loop.Hooks());
           ASSERT_TRUE(s);
           std::vector<Record> batch;
           for (std::uint64_t i = 1; i <= 500; ++i)
             batch.push_back(
                 Rec("room" + std::to_string(i % 7), "ann: " + std::string(500, 'x'), i));
           loop.AppendStored(**s, batch);
         }
         // Pages 2 and 3 are the roots of the message table and of its index (made first).
         std::string bytes = readFile(p);
         // Makes sure that the overwritten range lies inside the file.
         ASSERT_GT(bytes.size(), 4u * 4096);
         // Page 1 is bytes 0 to 4095 and stays intact, so the file is still recognised as ours.
         // Pages 2 and 3 are bytes 4096 to 12287.
         for (std::size_t i = 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
         writeFile(p, bytes);
       },
       "damaged: database disk image is malformed"},
      {"ours with its header damaged",
       [&](const std::string& p) {
         {
           IoLoop loop;
           auto s = SqliteStore::Open(p, {}, loop.Hooks());
           ASSERT_TRUE(s);
         }
         std::string bytes = readFile(p);
         ASSERT_GT(bytes.size(), 100u);
         // The 16 bytes before these are SQLite's magic string. They are left alone, so the file
         // still starts like a database.
         for (std::size_t i = 16; i < 24; ++i) bytes[i] = '\x7f';  // page size and format
         writeFile(p, bytes);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the index of the case, which gives each one a file of its own. It
    // works because c is a reference into the array.
    const std::string p = dir_.Path() + "/" + std::to_string(&c - cases) + ".db";
    c.make(p);
    // Taken after the setup has closed its own connections, so any difference found below was made
    // by the refused open.
    const std::string before = readFile(p);
    auto store = SqliteStore::Open(p, {}, loop_.Hooks());
    ASSERT_FALSE(store);
    const std::string& message = store.error().Message();
    EXPECT_TRUE(message.starts_with(p + ": ")) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(readFile(p), before);
    EXPECT_FALSE(std::filesystem::exists(p + "-wal"));
  }
}

// Damage deep in the file shows only when it is read: that room's replay is unavailable, one
// line says why, and nothing else breaks.
TEST_F(SqliteStoreTest, DamageFoundWhileRunningMakesReplaysUnavailable) {
  Limits limits;
  // High enough that a replay reads all 1500 records of its room and so comes across the damaged
  // page.
  limits.per_room = 10000;
  {
    auto store = Open(limits);
    ASSERT_TRUE(store);
    std::vector<Record> batch;
    for (std::uint64_t i = 1; i <= 3000; ++i)
      batch.push_back(Rec(i % 2 ? "odd" : "even", "ann: " + std::string(500, 'x'), i));
    loop_.AppendStored(*store, batch);
  }
  std::string bytes = readFile(path_);
  // Rounds down to a page boundary near the middle: a file of 400 pages gives page index 200,
  // offset 819200. Exactly one page is overwritten.
  const std::size_t page = bytes.size() / 4096 / 2 * 4096;
  for (std::size_t i = page; i < page + 4096; ++i) bytes[i] = static_cast<char>(i * 13);
  writeFile(path_, bytes);

  // Opening has to succeed, as the damaged page is not one that it reads.
  auto store = Open(limits);
  ASSERT_TRUE(store);
  const auto odd = loop_.Replay(*store, "odd");
  const auto even = loop_.Replay(*store, "even");
  // Which room the page belongs to depends on how SQLite laid out the file, so the test asks only
  // that at least one replay fails.
  EXPECT_FALSE(odd.available && even.available);
  for (const auto* r : {&odd, &even}) {
    if (r->available) {
      // A replay that is available has to be complete; a shortened one must not pass for the whole
      // room.
      EXPECT_EQ(r->records.size(), 1500u);
    }
  }
  const auto logs = loop_.Logs();
  // One line is enough even if both replays failed.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "history: cannot read " + path_ + ": database disk image is malformed");
}

TEST_F(SqliteStoreTest, APlaceThatCannotHoldItIsNamed) {
  std::filesystem::create_directory(dir_.Path() + "/locked");
  ::chmod((dir_.Path() + "/locked").c_str(), 0500);
  const struct {
    std::string path;
    const char* says;
    // Set where the refusal comes from file modes, which do not stop root.
    bool needs_permissions;
  } cases[] = {
      {dir_.Path() + "/missing/history.db", "cannot create: No such file or directory", false},
      {dir_.Path(), "not a regular file", false},
      {dir_.Path() + "/locked/history.db", "cannot create: Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_permissions && ::geteuid() == 0) continue;  // root writes anywhere
    auto store = SqliteStore::Open(c.path, {}, loop_.Hooks());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), c.path + ": " + c.says);
  }
  ::chmod((dir_.Path() + "/locked").c_str(), 0700);
  // A file we may read but not write.
  if (::geteuid() != 0) {
    { ASSERT_TRUE(Open()); }
    ::chmod(path_.c_str(), 0400);
    // The file was made by the Open() just above, whose store was closed at the end of that
    // statement. An existing file that cannot be written is refused at opening instead of failing
    // at the first append.
    auto store = SqliteStore::Open(path_, {}, loop_.Hooks());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), path_ + ": cannot open for writing");
  }
}

// Rows put in the file behind the server's back are read as a client's words would be.
TEST_F(SqliteStoreTest, ForgedRowsAreSkippedAndCounted) {
  { ASSERT_TRUE(Open()); }
  const std::string t = std::to_string(kT0);
  // The table itself takes duplicate ids, numbers for lines and text for times, so the insert
  // succeeds and it is left to the replay to refuse them.
  sql(path_,
      "INSERT INTO message (room, line, time, origin, serial) VALUES "
      "(x'6f7073', x'616e6e3a206f6e65', " +
          t +
          ", 1, 1),"  // ops / "ann: one"
          "(x'6f7073', x'616e6e3a20ff', " +
          t +
          ", 1, 2),"  // invalid UTF-8
          "(x'6f7073', 'ann: text is fine too', " +
          t +
          ", 1, 3),"
          "(x'6f7073', 42, " +
          t +
          ", 1, 4),"                                       // a number for a line
          "(x'6f7073', 'ann: when?', 'yesterday', 1, 5),"  // text for a time
          "(x'6f7073', 'ann: future', " +
          std::to_string(kT0 + 86400000) +
          ", 1, 6),"
          "(x'6f7073', 'ann: same id', " +
          t +
          ", 1, 1),"  // repeats the first id
          "(x'6f7073', 'ann: ' || hex(zeroblob(600000)), " +
          t +
          ", 1, 7),"  // past max_line
          "(x'6f7073', 'ann: two', " +
          t + ", 1, 8);");
  Limits limits;
  // hex() writes two characters for each zero byte, so the oversized row has a line of 1200005
  // bytes.
  limits.max_line = 1000;
  auto store = Open(limits);
  ASSERT_TRUE(store);
  const auto got = loop_.Replay(*store, "ops");
  EXPECT_TRUE(got.available);
  EXPECT_EQ(Lines(got),
            (std::vector<std::string>{"ann: one", "ann: text is fine too", "ann: two"}));
  // Nine rows went in and three came back. The six are the invalid UTF-8, the number, the text
  // time, the time a day ahead, the repeated id and the oversized line.
  EXPECT_EQ(got.skipped, 6u);
  EXPECT_EQ(store->Count().skipped, 6u);
}

TEST_F(SqliteStoreTest, CloseWritesEverythingQueued) {
  Limits limits;
  // Each of the 20 rooms gets 5 records from each of the 200 batches, exactly 1000, so nothing is
  // trimmed and the totals below can be exact.
  limits.per_room = 1000;
  {
    auto store = Open(limits);
    ASSERT_TRUE(store);
    std::uint64_t serial = 0;
    for (int batch = 0; batch < 200; ++batch) {
      std::vector<Record> records;
      for (int i = 0; i < 100; ++i) {
        ++serial;
        records.push_back(
            Rec("room" + std::to_string(i % 20), "ann: " + std::to_string(serial), serial));
      }
      // Nothing waits for the store between batches, so Close is called while much may still be
      // queued and has to write it before returning.
      store->Append(std::move(records));
    }
    store->Close();
    EXPECT_EQ(store->Count().stored, 20000u);
  }
  EXPECT_EQ(sqlInt(path_, "SELECT count(*) FROM message"), 20000);
  EXPECT_EQ(sqlInt(path_, "SELECT max(serial) FROM message"), 20000);
}

// Writing fails while running (here: the file size limit, as a full disk would): one line
// says so, appends go on without blocking and are dropped, and once writing works again,
// recording resumes with one more line.
TEST_F(SqliteStoreTest, AWriteErrorStopsRecordingUntilWritingWorksAgain) {
  auto store = Open();
  ASSERT_TRUE(store);
  loop_.AppendStored(*store, {Rec("ops", "ann: before", 1)});

  struct sigaction ignore {
  }, old_action{};
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write fail with an error that the store can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit tiny = old_limit;
  // Only the soft limit is lowered, which lets an unprivileged process raise it again. It holds
  // for the whole process, so it is kept in force just for the two appends.
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  loop_.AppendStored(*store, {Rec("ops", "ann: lost 1", 2)});
  loop_.AppendStored(*store, {Rec("ops", "ann: lost 2", 3)});
  // Restored before the results are checked, so that a failed check does not leave the limit on
  // later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  auto logs = loop_.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("history: cannot write " + path_ + ": ")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with("; not recording until writing works again")) << logs[0];
  // Both lost records are counted, though only the first failure was logged.
  EXPECT_EQ(store->Count().dropped, 2u);
  // Reading still works meanwhile.
  EXPECT_EQ(Lines(loop_.Replay(*store, "ops")), (std::vector<std::string>{"ann: before"}));

  // Tried again after a pause; the first batch after it is written.
  std::this_thread::sleep_for(1100ms);
  loop_.AppendStored(*store, {Rec("ops", "ann: after", 4)});
  logs = loop_.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "history: writing " + path_ + " again");
  // The two lost records were not set aside for later: recording resumes with the new one.
  EXPECT_EQ(Lines(loop_.Replay(*store, "ops")),
            (std::vector<std::string>{"ann: before", "ann: after"}));
  store->Close();
  EXPECT_EQ(sqlInt(path_, "SELECT count(*) FROM message"), 2);
}

// Replays between writes never hold a checkpoint back: the WAL file stays small while far
// more than it could hold is written.
TEST_F(SqliteStoreTest, TheWalStaysBoundedWhileReplaysRead) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string body(1000, 'x');
  std::uintmax_t largest = 0;
  std::uint64_t serial = 0;
  int answered = 0, asked = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<Record> batch;
    for (int i = 0; i < 500; ++i) {
      ++serial;
      // With 300 rooms in turn, 20000 records come to at most 67 in a room. A batch is about half
      // a megabyte.
      batch.push_back(Rec("room" + std::to_string(serial % 300), "ann: " + body, serial));
    }
    store->Append(std::move(batch));
    for (int i = 0; i < 20; ++i, ++asked)
      store->Replay("room" + std::to_string((round * 20 + i) % 300),
                    [&](ReplayResult) { ++answered; });
    // Waits for this round's answers before measuring, so reads and writes overlap within a round
    // but the backlog does not grow from one to the next.
    loop_.RunUntil([&] { return answered == asked; });
    std::error_code ec;
    // If the file is missing, this overload returns the largest possible value, which fails the
    // bound below instead of passing unnoticed.
    largest = std::max(largest, std::filesystem::file_size(path_ + "-wal", ec));
  }
  // 20 MB written; a checkpoint every ~4 MiB, each transaction at most ~4 MiB on top.
  EXPECT_LT(largest, std::uintmax_t{12} << 20);
  // Shows that the data did move into the main file; a small WAL alone would not prove that.
  EXPECT_GT(std::filesystem::file_size(path_), std::uintmax_t{10} << 20);
}

// Killed without warning while recording: the database opens and holds everything appended up
// to a moment before the kill (promised: 100 ms; checked with a margin for a loaded machine).
TEST_F(SqliteStoreTest, AKillLosesOnlyTheLastMoments) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    Limits limits;
    limits.per_room = 1000000;
    // The child has no I/O loop, so posted work is run on the spot.
    server::history::Hooks hooks{
        .post = [](std::function<void()> f) { f(); }, .log = {}, .now = {}};
    auto store = SqliteStore::Open(path_, limits, hooks);
    // The child leaves with _exit, which skips destructors and test reporting; otherwise it would
    // remove the directory that the parent still uses.
    if (!store) ::_exit(2);
    for (std::uint64_t serial = 1;; ++serial) {
      // Stamped with the real time: the store drops what is older than a week.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      (*store)->Append({Rec("ops", "ann: " + std::to_string(serial), serial, now.count())});
      // Reported after Append has returned, so a serial the parent reads has already been handed
      // to the store.
      const std::string note = std::to_string(serial) + "\n";
      if (::write(pipe_fds[1], note.data(), note.size()) <= 0) ::_exit(3);
      std::this_thread::sleep_for(200us);
    }
  }
  ::close(pipe_fds[1]);
  // The serial appended at each moment, as the child reported it.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> progress;
  const auto start = std::chrono::steady_clock::now();
  std::string buffer;
  char chunk[4096];
  while (std::chrono::steady_clock::now() - start < 3s) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    // The parent has closed its own write end, so read returns 0 once the child is gone instead of
    // blocking.
    ASSERT_GT(n, 0) << "the child stopped";
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Takes the last complete line and keeps the rest for the next read. From "41\n42\n4" it
    // records 42, as stoull stops at the line feed, and leaves "4" in the buffer.
    const auto nl = buffer.rfind('\n');
    if (nl == std::string::npos) continue;
    const auto start_of_last = buffer.rfind('\n', nl - 1);
    progress.emplace_back(
        std::chrono::steady_clock::now(),
        std::stoull(buffer.substr(start_of_last == std::string::npos ? 0 : start_of_last + 1)));
    buffer.erase(0, nl + 1);
  }
  // Taken before the signal is sent, so the margin below is never shorter than it says.
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  // Tells a child that was killed from one that had already left with code 2 or 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  std::uint64_t must_have = 0;
  // The entries are in time order, so the last match is the highest serial reported at least a
  // second before the kill.
  for (const auto& [when, serial] : progress)
    if (when <= killed_at - 1s) must_have = serial;
  // Guards against a run in which the child hardly recorded anything and the checks below would
  // prove little.
  ASSERT_GT(must_have, 100u);
  auto store = Open();
  ASSERT_TRUE(store);  // it opens
  store->Close();
  // Serials start at 1 and have no gaps, so this count equals must_have only if no record up to it
  // is missing.
  EXPECT_EQ(
      sqlInt(path_, "SELECT count(*) FROM message WHERE serial <= " + std::to_string(must_have)),
      static_cast<std::int64_t>(must_have));
  EXPECT_GE(sqlInt(path_, "SELECT max(serial) FROM message"), static_cast<std::int64_t>(must_have));
}

// Puts an environment variable back as it was when the scope ends, also when an ASSERT leaves the
// test early. The name is kept as a pointer and has to outlive the object, as a literal does.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    // Copied, because later changes to the environment may invalidate the pointer. A variable that
    // was not set leaves old_ empty and is unset again at the end.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void Set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void Unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultPath, StateHomeElseHomeWithPrivateDirectories) {
  testsupport::TempDir dir;
  ScopedEnv state("XDG_STATE_HOME"), home("HOME");
  // Gives 0 for a path that does not exist, so a missing directory fails the comparison.
  const auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };

  // The trailing slash must not be doubled in the result.
  state.Set(dir.Path() + "/state/");
  auto got = server::history::DefaultPath();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir.Path() + "/state/murmurino-server/history.db");
  EXPECT_EQ(mode(dir.Path() + "/state"), 0700u);
  EXPECT_EQ(mode(dir.Path() + "/state/murmurino-server"), 0700u);

  // A relative XDG_STATE_HOME does not count.
  state.Set("relative/state");
  // The directory is made beforehand with 0755, to show that only the newly made ones below it
  // become private.
  home.Set(dir.Path() + "/home");
  ::mkdir((dir.Path() + "/home").c_str(), 0755);
  got = server::history::DefaultPath();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, dir.Path() + "/home/.local/state/murmurino-server/history.db");
  EXPECT_EQ(mode(dir.Path() + "/home"), 0755u) << "what exists is left alone";
  EXPECT_EQ(mode(dir.Path() + "/home/.local"), 0700u);
  EXPECT_EQ(mode(dir.Path() + "/home/.local/state/murmurino-server"), 0700u);
  // The store can be made there.
  IoLoop loop;
  EXPECT_TRUE(SqliteStore::Open(*got, {}, loop.Hooks()));

  state.Unset();
  home.Unset();
  // With neither variable there is no place to choose, and the error has to name HOME.
  got = server::history::DefaultPath();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("HOME"), std::string::npos);

  // A file in the way of a directory.
  home.Set(dir.Path() + "/blocked");
  // A regular file stands where the home directory should be, so .local cannot be made under it.
  // The error names that first directory rather than the final path.
  writeFile(dir.Path() + "/blocked", "");
  got = server::history::DefaultPath();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(dir.Path() + "/blocked/.local"), std::string::npos)
      << got.error().Message();
}

}  // namespace
