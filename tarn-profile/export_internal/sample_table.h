// The sample rows as a read-only SQLite virtual table, so the SQLite
// export fills its samples table with one INSERT ... SELECT: the rows then
// flow inside SQLite's own loop instead of one bind, step and reset of a
// statement per sample, which costs several times the insertion itself.
#pragma once

#include <sqlite3.h>

#include <vector>

#include "export_internal/sample_rows.h"
#include "export_internal/sqlite_statements.h"

namespace tarn_profile::export_internal {

// Registers the table `name` (columns tile_index, index_in_tile, step_id,
// offset_cycles, duration_cycles; one row per SampleRow, in their order)
// on `db`. The rows are borrowed: they must outlive the connection's use of
// the table.
SqliteResult register_sample_table(sqlite3* db, const char* name, const std::vector<SampleRow>& rows);

}  // namespace tarn_profile::export_internal
