// The SQLite export, read back through the SQLite library: the tables and
// their rows, steps stored once, the query's offsets, the view's times,
// texts made valid, the filters, and a path that cannot be opened.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "process.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql`, each value as text ("NULL" for null).
Rows select(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  // Read-only and without the create flag, so a missing export fails here instead of being read
  // back as a new, empty database.
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Rows rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // After a failed prepare the statement is null, so the loop is skipped and the caller compares
  // against no rows.
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      // The length comes from SQLite, asked after the conversion to text, so a value holding a
      // zero byte is kept whole instead of ending there.
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(statement, i)) : "NULL");
    }
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// How SQLite means to run `sql`, one step a line.
std::string plan_of(const std::filesystem::path& database, const std::string& sql) {
  std::string plan;
  // The last column of EXPLAIN QUERY PLAN is the readable detail; the ones before it are node
  // numbers.
  for (const auto& row : select(database, "EXPLAIN QUERY PLAN " + sql)) plan += row.back() + "\n";
  return plan;
}

// Exports a report to one fixed path in the test's scratch directory and hands the path to
// `select`. The default `expected` of 6 is the sample count of `export_report()`; a test with a
// filter or its own report passes its own count.
class ExportSqlite : public ::testing::Test {
 protected:
  std::filesystem::path write(const ProfileReport& r, const Query& selection = {}, std::size_t expected = 6) {
    const std::filesystem::path path = dir_ / "export.sqlite";
    // The export opens an existing file as it is and then runs CREATE TABLE, which would fail on
    // the tables of an earlier export. A second `write` in one test therefore replaces the first
    // file.
    std::filesystem::remove(path);
    auto exported = export_sqlite(r, selection, path, {"run.tprof", "tarn-cli 0.1.0"});
    EXPECT_TRUE(exported) << (exported ? "" : exported.error().display());
    if (exported) {
      EXPECT_EQ(*exported, expected);
    }
    return path;
  }
  tarn_testing::ScratchDir dir_;
};

TEST_F(ExportSqlite, TablesHoldTheReport) {
  const auto db = write(export_report());
  // The samples pages are written outside SQLite, so this is the check that SQLite accepts their
  // layout and key order.
  EXPECT_EQ(select(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(select(db, "SELECT * FROM report"), (Rows{{"1500000000", "2", "6", "6", "run.tprof", "tarn-cli 0.1.0"}}));
  EXPECT_EQ(select(db, "SELECT * FROM tiles ORDER BY tile_index"), (Rows{{"0", "7"}, {"1", "2"}}));
  // The shared matmul step and its separate equal copy are one row.
  EXPECT_EQ(select(db, "SELECT step_id, kind, phase, operation, kernel, exchange_event_cycles FROM steps"),
            (Rows{{"1", "compute", "1", "layer0/mm", "matmul", "0"},
                  {"2", "exchange", "2", "layer0/exchange", "", "250"},
                  {"3", "compute", "3", hostile_operation, "k\"q\\b\n;x\x01\xEF\xBF\xBD", "0"},
                  {"4", "idle", "4", "", "", "0"}}));
  // Positions restart at 0 for each step, and step 3 keeps both of its entries named "note" apart
  // by position.
  EXPECT_EQ(select(db, "SELECT * FROM step_metadata ORDER BY step_id, position"),
            (Rows{{"1", "0", "shape", "64x64"}, {"3", "0", "note", "tab\there"}, {"3", "1", "note", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(select(db, "SELECT * FROM exchange_activities ORDER BY position"),
            (Rows{{"2", "0", "send", "0", "60"}, {"2", "1", "receive", "80", "150"}}));
  // The order is spelled out because the table itself is stored by step. Step 1 serves three
  // samples, on both tiles.
  EXPECT_EQ(select(db, "SELECT tile_index, index_in_tile, step_id, offset_cycles, duration_cycles FROM samples "
                       "ORDER BY tile_index, index_in_tile"),
            (Rows{{"0", "0", "1", "0", "100"},
                  {"0", "1", "2", "100", "300"},
                  {"0", "2", "1", "400", "50"},
                  {"1", "0", "1", "512", "128"},
                  {"1", "1", "3", "640", "16"},
                  {"1", "2", "4", "656", "16"}}));
}

TEST_F(ExportSqlite, ViewJoinsStepsAndConvertsTimes) {
  const auto db = write(export_report());
  // At 1.5 GHz, 512 cycles are 512 * 1e9 / 1.5e9 = 341.33 ns and 128 cycles are 85.33 ns; the end
  // is 512 + 128 = 640.
  EXPECT_EQ(select(db, "SELECT physical_tile, kind, kernel, operation, offset_cycles, end_cycles, offset_ns, "
                       "duration_ns FROM sample_steps WHERE tile_index = 1 AND index_in_tile = 0"),
            (Rows{{"2", "compute", "matmul", "layer0/mm", "512", "640", "341.333333333333", "85.3333333333333"}}));
  // The matmul samples last 100 + 50 + 128 = 278 cycles over the two tiles.
  EXPECT_EQ(select(db, "SELECT kernel, count(*), sum(duration_cycles) FROM sample_steps WHERE kind = 'compute' "
                       "GROUP BY kernel ORDER BY kernel"),
            (Rows{{"k\"q\\b\n;x\x01\xEF\xBF\xBD", "1", "16"}, {"matmul", "3", "278"}}));
  // A clock of 0 makes the view divide by zero, which SQLite evaluates to NULL rather than an
  // error.
  const auto unknown_clock = write(export_report(0));
  EXPECT_EQ(select(unknown_clock, "SELECT offset_ns FROM sample_steps WHERE tile_index = 1 AND index_in_tile = 0"), (Rows{{"NULL"}}));
}

TEST_F(ExportSqlite, FiltersAndIndices) {
  // The filter names the physical tile 2, which is tile_index 1. Of its three samples two are
  // compute; the idle one drops out.
  const auto db = write(export_report(), {{.kind = StepKind::Compute, .tiles = {2}}}, 2);
  EXPECT_EQ(select(db, "SELECT sample_count, exported_sample_count FROM report"), (Rows{{"6", "2"}}));
  // Steps are numbered from the selected samples, so unselected steps get no row, while the tiles
  // table still lists both tiles.
  EXPECT_EQ(select(db, "SELECT count(*) FROM steps"), (Rows{{"2"}}));
  EXPECT_EQ(select(db, "SELECT count(*) FROM tiles"), (Rows{{"2"}}));
  // The samples key is missing from the list because a WITHOUT ROWID table is its own primary key
  // index.
  EXPECT_EQ(select(db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (Rows{{"exchange_activities_by_step"},
                  {"step_metadata_by_step"},
                  {"steps_by_kernel"},
                  {"steps_by_operation"}}));
}

// Samples are stored by step: a kernel's samples are found through the
// key; one tile's through the key once per step, which the planner picks
// only from the statistics once steps hold enough rows (here 5 steps of 80
// samples on 4 tiles).
TEST_F(ExportSqlite, PerKernelAndPerTileQueriesGoThroughTheKey) {
  std::vector<std::shared_ptr<const ProfileStep>> steps;
  // Distinct operations keep the five steps from being merged as equal; the first two share the
  // kernel matmul.
  for (int i = 0; i < 5; ++i)
    steps.push_back(step({.operation = "op" + std::to_string(i), .kernel = i < 2 ? "matmul" : "add", .phase = 1}));
  std::vector<TileProfile> tiles;
  for (std::uint32_t t = 0; t < 4; ++t) {
    std::vector<CycleSample> samples;
    // Each tile gets 20 samples of each step, and those on tile t last t + 1 cycles. The two
    // matmul steps thus have 2 * 20 * 4 = 160 samples, lasting 40 * (1 + 2 + 3 + 4) = 400 cycles.
    for (std::uint32_t i = 0; i < 100; ++i) samples.push_back(sample(steps[(i + t) % 5], 10 * i, 10 * i + t + 1));
    tiles.push_back(tile(10 + t, std::move(samples)));
  }
  const auto db = write(report(std::move(tiles), 1'000'000'000), {}, 400);

  // 400 rows; 80 per step; 20 per step on one tile; one per key.
  EXPECT_EQ(select(db, "SELECT stat FROM sqlite_stat1 WHERE tbl = 'samples'"), (Rows{{"400 80 20 1"}}));
  // The kernel index yields the step ids, and each id is then a prefix of the samples key.
  const std::string by_kernel = plan_of(db, "SELECT count(*) FROM sample_steps WHERE kernel = 'matmul'");
  EXPECT_NE(by_kernel.find("steps_by_kernel"), std::string::npos) << by_kernel;
  EXPECT_NE(by_kernel.find("USING PRIMARY KEY (step_id=?"), std::string::npos) << by_kernel;
  // ANY(step_id) is SQLite's notation for a skip-scan: one seek per distinct step instead of a
  // full read.
  const std::string by_tile = plan_of(db, "SELECT count(*) FROM samples WHERE tile_index = 1");
  EXPECT_NE(by_tile.find("USING PRIMARY KEY (ANY(step_id) AND tile_index=?)"), std::string::npos) << by_tile;

  // The answers through those plans.
  EXPECT_EQ(select(db, "SELECT count(*), sum(duration_cycles) FROM sample_steps WHERE kernel = 'matmul'"),
            (Rows{{"160", "400"}}));
  EXPECT_EQ(select(db, "SELECT count(*), sum(duration_cycles), min(index_in_tile), max(index_in_tile) FROM samples "
                       "WHERE tile_index = 1"),
            (Rows{{"100", "200", "0", "99"}}));
  // Physical tile 11 is the tile built with t = 1.
  EXPECT_EQ(select(db, "SELECT step_id, count(*) FROM sample_steps WHERE physical_tile = 11 GROUP BY step_id"),
            (Rows{{"1", "20"}, {"2", "20"}, {"3", "20"}, {"4", "20"}, {"5", "20"}}));
}

TEST_F(ExportSqlite, UnopenablePathIsADatabaseError) {
  // SQLite creates a missing file but not a missing directory, so the open itself fails before any
  // table is written.
  auto exported = export_sqlite(export_report(), {}, dir_ / "missing" / "export.sqlite", {});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind, ExportErrorKind::Database);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tarn_profile
