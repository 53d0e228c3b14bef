// The SQLite helpers of the export: SQL and statement errors as Database
// errors with SQLite's own message, rows bound in order through one
// statement used again and again (also after a failed row), 64-bit
// integers, texts made valid UTF-8 in more than one column of a row, and
// a row that cannot be bound is not inserted.
#include "export_internal/sqlite_statements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "utf8.h"

namespace tarn_profile::export_internal {
namespace {

class SqliteStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* opened = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
    db_.reset(opened);
    ASSERT_TRUE(execute(db(), "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, size INTEGER);"));
  }

  sqlite3* db() { return db_.get(); }

  // Every row of `sql`, its values as text.
  std::vector<std::vector<std::string>> select(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    auto statement = prepare(db(), sql);
    EXPECT_TRUE(statement) << statement.error().display();
    if (!statement) return rows;
    while (sqlite3_step(statement->get()) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(statement->get()); ++i) {
        const auto* text = sqlite3_column_text(statement->get(), i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    return rows;
  }

  Database db_;
};

TEST_F(SqliteStatements, ErrorsCarrySqlitesMessage) {
  auto missing = execute(db(), "INSERT INTO t VALUES (1, 'a', NULL, 0); SELECT * FROM missing;");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ExportErrorKind::Database);
  EXPECT_EQ(missing.error().display(), "SQLite error: no such table: missing");
  EXPECT_EQ(missing.error().cause, nullptr);
  EXPECT_EQ(select("SELECT id FROM t"), (std::vector<std::vector<std::string>>{{"1"}})) << "statements before the failing one ran";

  auto bad = prepare(db(), "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "SQLite error: near \"SELEC\": syntax error");
}

TEST_F(SqliteStatements, RowsThroughOneStatement) {
  auto insert = prepare(db(), "INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const std::string bad_name = "a\xff" "b", bad_note = "\xc3(";
  ASSERT_TRUE(Row(db(), insert->get()).integer(1).text("plain").text("").integer(0xffffffff).run());
  // Two texts of one row made valid at once: each keeps its own copy.
  ASSERT_TRUE(Row(db(), insert->get()).integer(2).text(bad_name).text(bad_note).integer(most).run());
  ASSERT_TRUE(Row(db(), insert->get()).integer(3).text("x").text("y").integer(least).run());
  EXPECT_EQ(select("SELECT id, name, note, size FROM t ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", "plain", "", "4294967295"},
                {"2", tarn_support::lossy_utf8(bad_name), tarn_support::lossy_utf8(bad_note), std::to_string(most)},
                {"3", "x", "y", std::to_string(least)},
            }));
}

// A failed row reports SQLite's message, inserts nothing, and leaves the
// statement reset with no values bound, ready for the next row.
TEST_F(SqliteStatements, AFailedRowLeavesTheStatementReady) {
  auto insert = prepare(db(), "INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(Row(db(), insert->get()).integer(1).text("a").text("n").integer(1).run());

  auto duplicate = Row(db(), insert->get()).integer(1).text("b").text("n").integer(2).run();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), "SQLite error: UNIQUE constraint failed: t.id");

  auto too_many = Row(db(), insert->get()).integer(4).text("c").text("n").integer(3).integer(9).run();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "SQLite error: column index out of range");

  // Values bound by the failed rows are gone: a row binding only the first
  // two leaves the others null.
  ASSERT_TRUE(Row(db(), insert->get()).integer(5).text("d").run());
  auto wide = prepare(db(), "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9");
  ASSERT_TRUE(wide);
  auto nine_texts = Row(db(), wide->get()).text("1").text("2").text("3").text("4").text("5").text("6").text("7").text("8").text("9").run();
  EXPECT_FALSE(nine_texts) << "only eight columns of a row can hold texts";
  EXPECT_EQ(select("SELECT id, name, note, size FROM t ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "a", "n", "1"}, {"5", "d", "NULL", "NULL"}}));
}

}  // namespace
}  // namespace tarn_profile::export_internal
