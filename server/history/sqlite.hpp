#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Owning handles for SQLite's C API, and nothing more: every query binds its values, so that
// room names and lines never become SQL.
namespace server::history::sqlite {

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db() { Reset(); }
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  void Reset();

  // Runs statements without values; the error is SQLite's text.
  common::Result<void> Exec(const char* sql);
  // SQLite's text for the last error on this connection.
  std::string ErrorText() const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  static common::Result<Statement> Prepare(const Db& db, std::string_view sql);
  ~Statement() { sqlite3_finalize(st_); }
  Statement(Statement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Ready to run again, with no values bound.
  void Reset();
  void Bind(int index, std::int64_t value);
  // Binds the bytes as a BLOB; they must live until the next Reset.
  void BindBytes(int index, std::string_view bytes);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();

  int Type(int column) const { return sqlite3_column_type(st_, column); }
  std::int64_t Int(int column) const { return sqlite3_column_int64(st_, column); }
  // A BLOB or TEXT column's bytes; none for any other type.
  std::optional<std::string> Bytes(int column) const;

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace server::history::sqlite
