// The SQLite export: one database file with the selected samples and what
// they refer to, for SQL over many runs.
//
//   report(clock_hz, tile_count, sample_count, exported_sample_count,
//          report_name, tool_version)                      one row
//   tiles(tile_index PRIMARY KEY, physical_tile)           every tile, report order
//   steps(step_id PRIMARY KEY, kind, local_index, phase, epoch, operation,
//         kernel, exchange_event_cycles)                   each distinct step once
//   step_metadata(step_id, position, name, value)
//   exchange_activities(step_id, position, kind, start_cycle, end_cycle)
//   samples(tile_index, index_in_tile, step_id, offset_cycles,
//           duration_cycles)                               keyed by (step_id, tile_index, index_in_tile)
//   sample_steps: samples joined with their tile and step, with end_cycles
//           and the times in nanoseconds from the clock (NULL without one)
//
// Kinds are the query's names ("compute", "send", ...). Offsets are the
// normalised offsets of queries. Speed comes from one transaction, no
// journal (the file is new and only put in place once complete), prepared
// statements for the few rows of the small tables, the indices built after
// their rows, and the samples table written as whole pages after SQLite has
// closed the file (sample_pages.h) instead of a row at a time.
//
// Samples are stored by step (sample_rows.h): a kernel's or a step's
// samples are neighbouring rows found through the key. A query for one tile
// reads the key once per step (a skip-scan), which the planner chooses from
// the statistics written with the tables.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "export.h"
#include "export_internal/sample_pages.h"
#include "export_internal/sample_rows.h"
#include "export_internal/selected_samples.h"
#include "export_internal/sqlite_statements.h"
#include "step_cache.h"
#include "step_value.h"

namespace tarn_profile {
namespace {

using export_internal::Database;
using export_internal::database_error;
using export_internal::execute;
using export_internal::prepare;
using export_internal::Row;
using export_internal::SelectedSample;
using export_internal::SqliteResult;
using export_internal::Statement;

constexpr std::string_view schema = R"sql(
CREATE TABLE report(
  clock_hz INTEGER NOT NULL,
  tile_count INTEGER NOT NULL,
  sample_count INTEGER NOT NULL,
  exported_sample_count INTEGER NOT NULL,
  report_name TEXT NOT NULL,
  tool_version TEXT NOT NULL);
CREATE TABLE tiles(
  tile_index INTEGER PRIMARY KEY,
  physical_tile INTEGER NOT NULL);
CREATE TABLE steps(
  step_id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  local_index INTEGER NOT NULL,
  phase INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  operation TEXT NOT NULL,
  kernel TEXT NOT NULL,
  exchange_event_cycles INTEGER NOT NULL);
CREATE TABLE step_metadata(
  step_id INTEGER NOT NULL REFERENCES steps,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL);
CREATE TABLE exchange_activities(
  step_id INTEGER NOT NULL REFERENCES steps,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL,
  start_cycle INTEGER NOT NULL,
  end_cycle INTEGER NOT NULL);
CREATE TABLE samples(
  tile_index INTEGER NOT NULL REFERENCES tiles,
  index_in_tile INTEGER NOT NULL,
  step_id INTEGER NOT NULL REFERENCES steps,
  offset_cycles INTEGER NOT NULL,
  duration_cycles INTEGER NOT NULL,
  PRIMARY KEY (step_id, tile_index, index_in_tile)) WITHOUT ROWID;
CREATE VIEW sample_steps AS
  SELECT t.physical_tile, s.index_in_tile, st.kind, st.kernel, st.operation, st.phase, st.epoch,
         s.offset_cycles, s.duration_cycles, s.offset_cycles + s.duration_cycles AS end_cycles,
         s.offset_cycles * 1e9 / r.clock_hz AS offset_ns, s.duration_cycles * 1e9 / r.clock_hz AS duration_ns,
         s.step_id, s.tile_index
  FROM samples AS s JOIN tiles AS t USING (tile_index) JOIN steps AS st USING (step_id) CROSS JOIN report AS r;
)sql";

constexpr std::string_view indices = R"sql(
CREATE INDEX steps_by_kernel ON steps(kernel);
CREATE INDEX steps_by_operation ON steps(operation);
CREATE INDEX step_metadata_by_step ON step_metadata(step_id);
CREATE INDEX exchange_activities_by_step ON exchange_activities(step_id);
)sql";

std::string_view activity_kind_name(tarn_package::ProfileExchangeActivityKind kind) {
  return kind == tarn_package::ProfileExchangeActivityKind::Receive ? "receive" : "send";
}

// Numbers the steps of the samples as their rows are made, each distinct
// step once (equal steps held as separate objects share a number), and
// writes the steps' rows (with metadata and activities) afterwards.
class StepWriter final : public export_internal::StepNumbering {
 public:
  explicit StepWriter(sqlite3* db) : db_(db) {}

  std::int64_t number(const SelectedSample& selected) override {
    const ProfileStep* step = selected.step;
    return by_address_.find_or_insert(step, [&] {
      auto [entry, added] = by_content_.try_emplace(step, static_cast<std::int64_t>(by_content_.size()) + 1);
      if (added) pending_.push_back({step, kind_name(*selected.sample)});
      return entry->second;
    });
  }

  // Inserts the rows of the steps numbered so far, in number order.
  SqliteResult write() {
    for (auto [slot, sql] : {
             std::pair{&insert_step_, "INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
             std::pair{&insert_metadata_, "INSERT INTO step_metadata VALUES (?, ?, ?, ?)"},
             std::pair{&insert_activity_, "INSERT INTO exchange_activities VALUES (?, ?, ?, ?, ?)"},
         }) {
      auto statement = prepare(db_, sql);
      if (!statement) return std::unexpected(statement.error());
      *slot = std::move(*statement);
    }
    for (std::size_t i = 0; i < pending_.size(); ++i)
      if (auto done = insert(static_cast<std::int64_t>(i) + 1, *pending_[i].step, pending_[i].kind); !done)
        return done;
    return {};
  }

 private:
  SqliteResult insert(std::int64_t id, const ProfileStep& step, std::string_view kind) {
    if (auto done = Row(db_, insert_step_.get())
                        .integer(id)
                        .text(kind)
                        .integer(step.local_index)
                        .integer(step.phase)
                        .integer(step.epoch)
                        .text(step.operation)
                        .text(step.kernel)
                        .integer(step.exchange_event_cycles)
                        .run();
        !done)
      return done;
    for (std::size_t i = 0; i < step.metadata.size(); ++i)
      if (auto done = Row(db_, insert_metadata_.get())
                          .integer(id)
                          .integer(static_cast<std::int64_t>(i))
                          .text(step.metadata[i].name)
                          .text(step.metadata[i].value)
                          .run();
          !done)
        return done;
    for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
      const auto& activity = step.exchange_activities[i];
      if (auto done = Row(db_, insert_activity_.get())
                          .integer(id)
                          .integer(static_cast<std::int64_t>(i))
                          .text(activity_kind_name(activity.kind))
                          .integer(activity.start_cycle)
                          .integer(activity.end_cycle)
                          .run();
          !done)
        return done;
    }
    return {};
  }

  struct NewStep {
    const ProfileStep* step;
    std::string_view kind;
  };

  sqlite3* db_;
  Statement insert_step_, insert_metadata_, insert_activity_;
  std::vector<NewStep> pending_;
  // Most samples share their step object with others: the address finds
  // the row without comparing contents.
  tarn_package::StepFacts<std::int64_t> by_address_;
  std::unordered_map<const ProfileStep*, std::int64_t, StepValueHash, StepValueEqual> by_content_;
};

SqliteResult insert_tiles(sqlite3* db, const ProfileReport& report) {
  auto insert = prepare(db, "INSERT INTO tiles VALUES (?, ?)");
  if (!insert) return std::unexpected(insert.error());
  for (std::size_t i = 0; i < report.tiles.size(); ++i)
    if (auto done = Row(db, insert->get()).integer(static_cast<std::int64_t>(i)).integer(report.tiles[i].physical_tile).run();
        !done)
      return done;
  return {};
}

SqliteResult insert_report_row(sqlite3* db, const ProfileReport& report, std::size_t exported,
                               const ExportSource& source) {
  auto insert = prepare(db, "INSERT INTO report VALUES (?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  return Row(db, insert->get())
      .integer(static_cast<std::int64_t>(report.clock_hz))
      .integer(static_cast<std::int64_t>(report.tiles.size()))
      .integer(static_cast<std::int64_t>(report.sample_count()))
      .integer(static_cast<std::int64_t>(exported))
      .text(source.report_name)
      .text(source.tool_version)
      .run();
}

// The planner's statistics: the step tables analysed in full, and the
// samples' row from what the export knows (analysing 10 million rows would
// read them all again). The numbers are SQLite's own: the row count, then
// the rows per distinct value of the key's first column, of its first two,
// and of all three, rounded up. The tiles table has none on purpose: told
// that it is small, the planner loops over the tiles outside the steps and
// looks up every (step, tile) pair, tens of millions of lookups for a query
// over the whole report (minutes where reading the samples takes seconds).
SqliteResult write_statistics(sqlite3* db, const export_internal::SampleRows& samples) {
  if (auto done = execute(db, "ANALYZE steps; ANALYZE step_metadata; ANALYZE exchange_activities;"); !done)
    return done;
  const std::size_t rows = samples.rows.size();
  if (rows == 0) return {};
  const auto per = [rows](std::size_t distinct) { return (rows + distinct - 1) / distinct; };
  const std::string statistics =
      std::to_string(rows) + " " + std::to_string(per(samples.step_count)) + " " +
      std::to_string(per(samples.step_tile_runs)) + " 1";
  auto insert = prepare(db, "INSERT INTO sqlite_stat1 VALUES ('samples', 'samples', ?)");
  if (!insert) return std::unexpected(insert.error());
  return Row(db, insert->get()).text(statistics).run();
}

// Everything inside the transaction: the tiles, the sample rows (which
// number the steps), the steps, the indices and the statistics. The samples
// table itself stays empty here: its pages are written once the database is
// closed. Every statement is finalized when this returns, so the database
// can be closed.
std::expected<export_internal::SampleRows, ExportError> write_tables(sqlite3* db, const ProfileReport& report,
                                                                     const Query& selection,
                                                                     const ExportSource& source) {
  if (auto done = execute(db, schema); !done) return std::unexpected(done.error());
  if (auto done = insert_tiles(db, report); !done) return std::unexpected(done.error());

  StepWriter steps(db);
  export_internal::SampleRows samples = export_internal::sample_rows_by_step(report, selection, steps);
  if (auto done = steps.write(); !done) return std::unexpected(done.error());
  if (auto done = insert_report_row(db, report, samples.rows.size(), source); !done)
    return std::unexpected(done.error());
  if (auto done = execute(db, indices); !done) return std::unexpected(done.error());
  if (auto done = write_statistics(db, samples); !done) return std::unexpected(done.error());
  return samples;
}

std::expected<std::uint32_t, ExportError> samples_root_page(sqlite3* db) {
  auto select = prepare(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'samples'");
  if (!select) return std::unexpected(select.error());
  if (sqlite3_step(select->get()) != SQLITE_ROW) return std::unexpected(database_error(db));
  return static_cast<std::uint32_t>(sqlite3_column_int64(select->get(), 0));
}

}  // namespace

std::expected<std::size_t, ExportError> export_sqlite(const ProfileReport& report, const Query& selection,
                                                      const std::filesystem::path& database,
                                                      const ExportSource& source) {
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2(database.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(opened);
  if (status != SQLITE_OK) {
    if (!db) return std::unexpected(ExportError::database(sqlite3_errstr(status)));
    return std::unexpected(database_error(db.get()));
  }

  // The file is new and is put in place only when complete, so a journal
  // and syncing would protect nothing. Large pages make a shallow samples
  // tree. The samples' pages are written by the export itself, so the file
  // must keep the layout they assume: no auto-vacuum.
  if (auto done = execute(db.get(), "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                                    "PRAGMA locking_mode = EXCLUSIVE; PRAGMA page_size = 65536; "
                                    "PRAGMA auto_vacuum = NONE; BEGIN;");
      !done)
    return std::unexpected(done.error());
  auto samples = write_tables(db.get(), report, selection, source);
  if (!samples) return std::unexpected(samples.error());
  if (auto done = execute(db.get(), "COMMIT;"); !done) return std::unexpected(done.error());
  auto root_page = samples_root_page(db.get());
  if (!root_page) return std::unexpected(root_page.error());
  if (sqlite3_close(db.get()) != SQLITE_OK) return std::unexpected(database_error(db.get()));
  db.release();
  if (auto done = export_internal::write_sample_pages(database, *root_page, samples->rows); !done)
    return std::unexpected(done.error());
  return samples->rows.size();
}

}  // namespace tarn_profile
