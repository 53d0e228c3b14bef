// The selected samples as a read-only SQLite virtual table, so the SQLite
// export fills its samples table with one INSERT ... SELECT: the rows then
// flow inside SQLite's own loop instead of one bind, step and reset of a
// statement per sample, which costs several times the insertion itself.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include "export_internal/sqlite_statements.h"
#include "query.h"

namespace tarn_profile::export_internal {

struct SelectedSample;

// Gives the step of each sample its row number (the step_id column) as the
// table reads the samples.
class StepNumbering {
 public:
  virtual std::int64_t number(const SelectedSample& sample) = 0;

 protected:
  ~StepNumbering() = default;
};

// What the table reads: the report, the filters, and the numbering of the
// steps. Borrowed; must outlive the connection's use of the table.
struct SampleTableSource {
  const ProfileReport* report = nullptr;
  const Query* selection = nullptr;
  StepNumbering* steps = nullptr;
};

// Registers the table `name` (columns tile_index, index_in_tile, step_id,
// offset_cycles, duration_cycles; one row per selected sample, in report
// order) on `db`.
SqliteResult register_sample_table(sqlite3* db, const char* name, const SampleTableSource& source);

}  // namespace tarn_profile::export_internal
