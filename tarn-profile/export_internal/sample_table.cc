// The eponymous virtual table over the sample rows; see sample_table.h.
#include "sample_table.h"

namespace tarn_profile::export_internal {
namespace {

// Lets SQLite read the borrowed vector of rows directly. Registration hands the vector's address
// to connect, which keeps it in a Table; open copies it into a Cursor, and a scan then runs
// filter, eof, column and next until the row index reaches the vector's size. The enumerators must
// keep the column order declared in connect, because SQLite asks for columns by position.
enum Column { TileIndex, IndexInTile, StepId, OffsetCycles, DurationCycles };

// The base must stay the first member: SQLite holds only a pointer to it, which the callbacks cast
// back to the whole struct.
struct Table {
  sqlite3_vtab base{};
  const std::vector<SampleRow>* rows = nullptr;
};

struct Cursor {
  sqlite3_vtab_cursor base{};
  const std::vector<SampleRow>* rows = nullptr;
  std::size_t row = 0;
};

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** table, char**) {
  const int status = sqlite3_declare_vtab(
      db, "CREATE TABLE x(tile_index INTEGER, index_in_tile INTEGER, step_id INTEGER, offset_cycles INTEGER, "
          "duration_cycles INTEGER)");
  if (status != SQLITE_OK) return status;
  auto* made = new Table;
  made->rows = static_cast<const std::vector<SampleRow>*>(aux);
  *table = &made->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  delete reinterpret_cast<Table*>(table);
  return SQLITE_OK;
}

// Only full scans: no constraint is used.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1e9;
  return SQLITE_OK;
}

int open(sqlite3_vtab* table, sqlite3_vtab_cursor** cursor) {
  auto* made = new Cursor;
  made->rows = reinterpret_cast<Table*>(table)->rows;
  *cursor = &made->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<Cursor*>(cursor);
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cursor) {
  ++reinterpret_cast<Cursor*>(cursor)->row;
  return SQLITE_OK;
}

// SQLite may filter one cursor repeatedly, as in a join's inner loop, so each call restarts at row
// 0.
int filter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
  reinterpret_cast<Cursor*>(cursor)->row = 0;
  return SQLITE_OK;
}

// With no rows, 0 >= 0 ends the scan before column can index the vector.
int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<Cursor*>(base);
  return cursor->row >= cursor->rows->size();
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
  const auto* cursor = reinterpret_cast<Cursor*>(base);
  const SampleRow& row = (*cursor->rows)[cursor->row];
  switch (index) {
    case TileIndex: sqlite3_result_int64(context, row.tile_index); break;
    case IndexInTile: sqlite3_result_int64(context, row.index_in_tile); break;
    case StepId: sqlite3_result_int64(context, row.step_id); break;
    case OffsetCycles: sqlite3_result_int64(context, static_cast<sqlite3_int64>(row.offset_cycles)); break;
    case DurationCycles: sqlite3_result_int64(context, row.duration_cycles); break;
  }
  return SQLITE_OK;
}

// The rowid is the row's index in the vector, from 0, so it is unique within the table.
int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* row) {
  *row = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cursor)->row);
  return SQLITE_OK;
}

// Eponymous-only (no xCreate) and read-only (no xUpdate).
constexpr sqlite3_module sample_module = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = connect,
    .xBestIndex = best_index,
    .xDisconnect = disconnect,
    .xDestroy = disconnect,
    .xOpen = open,
    .xClose = close,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

}  // namespace

SqliteResult register_sample_table(sqlite3* db, const char* name, const std::vector<SampleRow>& rows) {
  // SQLite takes the client data as a plain void pointer, so const is dropped here and restored in
  // connect. The null destructor leaves the vector with its owner.
  if (sqlite3_create_module_v2(db, name, &sample_module, const_cast<std::vector<SampleRow>*>(&rows), nullptr) !=
      SQLITE_OK)
    return std::unexpected(database_error(db));
  return {};
}

}  // namespace tarn_profile::export_internal
