/*
 * Moves, closes and runs SQLite connections and prepared statements for their owning handles. A
 * Statement is prepared from a Db, then reused in cycles of Reset, binding and Step, with columns
 * read after SQLITE_ROW. Prepare and Exec turn failures into SQLite's text; Step returns the raw
 * code for its caller to judge.
 */
#include "server/history/sqlite.hpp"

namespace server::history::sqlite {

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Reset();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

void Db::Reset() {
  // Statements are finalized before their connection closes, so close_v2 frees it now.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

common::Result<void> Db::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return common::Fail(ErrorText());
  return {};
}

std::string Db::ErrorText() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

common::Result<Statement> Statement::Prepare(const Db& db, std::string_view sql) {
  Statement s;
  if (sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &s.st_, nullptr) != SQLITE_OK)
    return common::Fail(db.ErrorText());
  return s;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

void Statement::Reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps the bound values, so without this the statement would still hold pointers
  // from BindBytes to memory its caller may have freed.
  sqlite3_clear_bindings(st_);
}

void Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(st_, index, value);
}

void Statement::BindBytes(int index, std::string_view bytes) {
  // A null pointer would bind NULL rather than an empty BLOB.
  sqlite3_bind_blob64(st_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
}

int Statement::Step() {
  return sqlite3_step(st_);
}

std::optional<std::string> Statement::Bytes(int column) const {
  const int type = sqlite3_column_type(st_, column);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::nullopt;
  const void* data = sqlite3_column_blob(st_, column);
  const int size = sqlite3_column_bytes(st_, column);
  // SQLite returns a null pointer for a zero-length BLOB, so an empty value gives an empty string,
  // distinct from the nullopt of NULL or a number.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace server::history::sqlite
