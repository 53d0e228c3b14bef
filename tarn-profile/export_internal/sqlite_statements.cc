// SQLite helpers of the SQLite export; see sqlite_statements.h.
#include "sqlite_statements.h"

#include "export_text.h"

namespace tarn_profile::export_internal {

// Turns SQLite failures into ExportError values and writes rows through prepared statements. The
// message belongs to the connection and later calls replace it, so it is read right after a
// failure.
ExportError database_error(sqlite3* db) { return ExportError::database(sqlite3_errmsg(db)); }

SqliteResult execute(sqlite3* db, std::string_view sql) {
  // The view may lack a terminating null, which sqlite3_exec needs; prepare passes a length
  // instead.
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(database_error(db));
  return {};
}

std::expected<Statement, ExportError> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK)
    return std::unexpected(database_error(db));
  return Statement(statement);
}

Row& Row::integer(std::int64_t value) {
  if (ok_) ok_ = sqlite3_bind_int64(statement_, ++column_, value) == SQLITE_OK;
  return *this;
}

Row& Row::text(std::string_view value) {
  if (!ok_ || column_ >= most_columns) {
    ok_ = false;
    return *this;
  }
  // Before the increment column_ is the zero-based scratch slot, after it SQLite's one-based
  // parameter: the first text uses slot 0 and parameter 1.
  const std::string_view valid = valid_utf8(value, scratch_[column_]);
  ok_ = sqlite3_bind_text(statement_, ++column_, valid.data(), static_cast<int>(valid.size()), SQLITE_STATIC) ==
        SQLITE_OK;
  return *this;
}

// Leaves column_ and ok_ as they are, so each row needs a new Row.
SqliteResult Row::run() {
  if (ok_) ok_ = sqlite3_step(statement_) == SQLITE_DONE;
  SqliteResult result;
  if (!ok_) result = std::unexpected(database_error(db_));
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  return result;
}

}  // namespace tarn_profile::export_internal
