// Small owners and helpers over the SQLite C interface for the SQLite
// export: the connection and statements closed by their owners, SQL run
// with its error turned into an ExportError, and one-row inserts.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "export.h"

namespace tarn_profile::export_internal {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

using SqliteResult = std::expected<void, ExportError>;

// The connection's last error.
ExportError database_error(sqlite3* db);

// Runs one or more SQL statements that return no rows.
SqliteResult execute(sqlite3* db, std::string_view sql);

// A statement kept for many executions.
std::expected<Statement, ExportError> prepare(sqlite3* db, std::string_view sql);

// One row through a prepared statement: binds values in order, steps, and
// resets the statement for the next row. Texts are made valid UTF-8 and
// are bound without a copy, so they must outlive `run`.
class Row {
 public:
  Row(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

  Row& integer(std::int64_t value);
  Row& text(std::string_view value);
  SqliteResult run();

 private:
  static constexpr int most_columns = 8;
  sqlite3* db_;
  sqlite3_stmt* statement_;
  int column_ = 0;
  bool ok_ = true;
  std::array<std::string, most_columns> scratch_;  // per column, for texts made valid
};

}  // namespace tarn_profile::export_internal
