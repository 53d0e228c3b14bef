// The samples table's pages written by the export, read back by SQLite: its
// integrity check, a scan in key order, a lookup of every key through the
// tree, and inserts after the bulk write (SQLite must be able to split the
// full pages). Small pages make deep trees from few rows.
#include "export_internal/sample_pages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"

namespace tarn_profile::export_internal {
namespace {

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  }
  // The first column of every row of `sql`, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
      values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return values;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A new database holding an empty samples table between two other tables,
// so that its root is neither the first nor the last page. Returns the
// samples table's root page.
std::uint32_t make_database(const std::filesystem::path& path, int page_size, int reserved_bytes,
                            const std::string& pragmas = "") {
  std::filesystem::remove(path);
  Connection db(path);
  if (reserved_bytes > 0) {
    EXPECT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved_bytes), SQLITE_OK);
  }
  db.run(pragmas + "PRAGMA page_size = " + std::to_string(page_size) +
         "; CREATE TABLE before(x); INSERT INTO before VALUES (1);"
         "CREATE TABLE samples(tile_index INTEGER NOT NULL, index_in_tile INTEGER NOT NULL, step_id INTEGER "
         "NOT NULL, offset_cycles INTEGER NOT NULL, duration_cycles INTEGER NOT NULL, PRIMARY KEY (step_id, "
         "tile_index, index_in_tile)) WITHOUT ROWID;"
         "CREATE TABLE after(y); INSERT INTO after VALUES (2);");
  const auto root = db.column("SELECT rootpage FROM sqlite_schema WHERE name = 'samples'");
  return root.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(root[0]));
}

// `count` rows in key order whose values need every width of integer a
// record stores: the constants 0 and 1, and 1, 2, 3, 4, 6 and 8 bytes.
std::vector<SampleRow> rows_of(std::size_t count) {
  static constexpr std::uint64_t offsets[] = {0, 1, 127, 128, 40000, 8388608, 2147483648ULL, 1ULL << 40,
                                              (1ULL << 47) - 1, 1ULL << 47, 0x7fffffffffffffffULL};
  static constexpr std::uint32_t durations[] = {0, 1, 255, 65535, 16777216, 4294967295U};
  std::vector<SampleRow> rows(count);
  std::uint32_t step = 1, tile = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Steps of up to seven samples; the last steps and tiles take 6-byte
    // keys (above 2^31).
    const bool last_rows = i + 40 > count;
    if (i % 7 == 3) step += last_rows ? 500000000 : 1, tile = 0;
    tile += last_rows ? 400000000 : (i % 3 == 0) ? 1 : 1000;
    rows[i] = {offsets[i % std::size(offsets)], step, tile, static_cast<std::uint32_t>(i),
               durations[i % std::size(durations)]};
  }
  return rows;
}

std::string key_of(const SampleRow& row) {
  return std::to_string(row.step_id) + "|" + std::to_string(row.tile_index) + "|" + std::to_string(row.index_in_tile);
}
std::string text_of(const SampleRow& row) {
  return key_of(row) + "|" + std::to_string(static_cast<std::int64_t>(row.offset_cycles)) + "|" +
         std::to_string(row.duration_cycles);
}

void expect_table_holds(const std::filesystem::path& path, const std::vector<SampleRow>& rows) {
  Connection db(path);
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.push_back(text_of(row));
  EXPECT_EQ(db.column("SELECT step_id || '|' || tile_index || '|' || index_in_tile || '|' || offset_cycles || '|' || "
                      "duration_cycles FROM samples"),
            expected);
  // Every key found through the tree, not only by the scan.
  sqlite3_stmt* lookup = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT duration_cycles FROM samples WHERE step_id = ? AND tile_index = ? AND "
                               "index_in_tile = ?",
                               -1, &lookup, nullptr),
            SQLITE_OK);
  std::size_t found = 0;
  for (const auto& row : rows) {
    sqlite3_bind_int64(lookup, 1, row.step_id);
    sqlite3_bind_int64(lookup, 2, row.tile_index);
    sqlite3_bind_int64(lookup, 3, row.index_in_tile);
    if (sqlite3_step(lookup) == SQLITE_ROW && sqlite3_column_int64(lookup, 0) == row.duration_cycles) ++found;
    sqlite3_reset(lookup);
  }
  sqlite3_finalize(lookup);
  EXPECT_EQ(found, rows.size());
  EXPECT_EQ(db.column("SELECT x FROM before"), std::vector<std::string>{"1"});
  EXPECT_EQ(db.column("SELECT y FROM after"), std::vector<std::string>{"2"});
}

TEST(SamplePages, SqliteReadsAndChangesTheTree) {
  struct Case {
    int page_size;
    int reserved_bytes;
    std::vector<std::size_t> counts;
  };
  // With 512-byte pages a leaf holds about twenty rows: the counts cross
  // the first leaf boundaries one row at a time (where the last key of a
  // level must not leave an empty page), and 30 000 rows make a tree four
  // levels deep.
  std::vector<std::size_t> small_counts;
  for (std::size_t count = 0; count <= 70; ++count) small_counts.push_back(count);
  small_counts.push_back(30000);
  const Case cases[] = {
      {512, 0, small_counts},
      {1024, 40, {1, 200, 5000}},
      {65536, 0, {1, 100000}},
  };
  tarn_testing::ScratchDir dir;
  const auto path = dir.path() / "pages.sqlite";
  for (const Case& c : cases)
    for (std::size_t count : c.counts) {
      SCOPED_TRACE(testing::Message() << "page size " << c.page_size << ", " << count << " rows");
      const auto rows = rows_of(count);
      const std::uint32_t root = make_database(path, c.page_size, c.reserved_bytes);
      auto written = write_sample_pages(path, root, rows);
      ASSERT_TRUE(written) << written.error().display();
      expect_table_holds(path, rows);
      if (count < 2) continue;
      // Keys before, between and after the written ones, into full pages.
      Connection db(path);
      db.run("INSERT INTO samples VALUES (0, 0, 0, 5, 5), (" + std::to_string(rows[count / 2].tile_index) + ", " +
             std::to_string(rows[count / 2].index_in_tile + 1) + ", " + std::to_string(rows[count / 2].step_id) +
             ", 6, 6), (0, 0, 4294967295, 7, 7)");
      EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(db.column("SELECT count(*) FROM samples"), std::vector<std::string>{std::to_string(count + 3)});
    }
}

TEST(SamplePages, NoPageTakesTheLockBytePage) {
  // 512-byte pages put the byte at 2^30 on page 2^21 + 1.
  constexpr std::uint32_t lock_page = (1U << 21) + 1;
  const std::vector<std::uint8_t> sizes(2000, 20);
  const PagePlan plan = plan_pages(sizes, 512, 512, lock_page - 3, 2);
  std::vector<std::uint32_t> numbers;
  for (const auto& leaf : plan.leaves) numbers.push_back(leaf.number);
  for (const auto& level : plan.interior)
    for (const auto& page : level.pages) numbers.push_back(page.number);
  ASSERT_GT(numbers.size(), 5U);
  EXPECT_EQ(numbers[0], lock_page - 2);
  EXPECT_EQ(numbers[1], lock_page - 1);
  EXPECT_EQ(numbers[2], lock_page + 1);
  EXPECT_EQ(numbers.back(), 2U);  // the root
  EXPECT_EQ(plan.page_count, lock_page + numbers.size() - 3);
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SamplePages, RefusesWhatItCannotFillAndLeavesTheFile) {
  tarn_testing::ScratchDir dir;
  const auto path = dir.path() / "refused.sqlite";
  const auto rows = rows_of(100);
  struct Case {
    const char* name;
    std::function<std::uint32_t()> make;
  };
  const Case cases[] = {
      {"not a database",
       [&] {
         std::ofstream(path) << std::string(4096, 'x');
         return 2U;
       }},
      {"auto-vacuum", [&] { return make_database(path, 4096, 0, "PRAGMA auto_vacuum = FULL;"); }},
      {"root page past the end", [&] { return make_database(path, 4096, 0) + 100; }},
      {"root page not an index leaf", [&] { return make_database(path, 4096, 0) - 1; }},
      {"table already filled",
       [&] {
         const std::uint32_t root = make_database(path, 4096, 0);
         EXPECT_TRUE(write_sample_pages(path, root, rows));
         return root;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t root = c.make();
    const std::string before = bytes_of(path);
    auto written = write_sample_pages(path, root, rows);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ExportErrorKind::Database);
    EXPECT_NE(written.error().message.find("unexpected database layout"), std::string::npos)
        << written.error().message;
    EXPECT_EQ(bytes_of(path), before);
  }
  EXPECT_FALSE(write_sample_pages(dir.path() / "absent.sqlite", 2, rows));
}

}  // namespace
}  // namespace tarn_profile::export_internal
