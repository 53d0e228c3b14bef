// TextTable: result tables for people to read, as profile-diff and
// profile-query --format table print them.
//
// A table is a list of columns (a heading, an alignment and an optional
// widest width) and rows of text cells. Each column is as wide as its
// widest cell or heading; a cell wider than its column's limit is
// shortened in the middle, so both the start and the end of a long name
// stay readable. Columns are two spaces apart and lines carry no trailing
// spaces.
//
// Every cell is shown escaped (tarn_support::escaped): a name from a report
// can neither break a line nor move the cursor, so the columns stay
// aligned whatever the report holds. Widths count code points, one column
// each.
//
//   TextTable table({{"kernel"}, {"cycles", Align::Right}});
//   table.add_row({"matmul_f32", "20480"});
//   print_line(table.render());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_stack {

enum class Align { Left, Right };

struct TableColumn {
  std::string heading;
  Align align = Align::Left;
  // Cells wider than this are shortened in the middle; 0 for no limit.
  std::size_t max_width = 0;
};

class TextTable {
 public:
  explicit TextTable(std::vector<TableColumn> columns);

  // One cell per column; missing cells are empty.
  void add_row(std::vector<std::string> cells);

  // The heading line and one line per row, in the order added, each ended by
  // a newline.
  std::string render() const;

 private:
  std::vector<TableColumn> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// The columns `text` takes: its code points.
std::size_t display_width(std::string_view text);

// `text` when it fits in `width` columns; otherwise its start and end with
// "…" between them, `width` columns in all (the start gets the odd column).
std::string shorten_middle(std::string_view text, std::size_t width);

// Figures in tables and their header lines.

// A clock rate as people write it: "1.5 GHz", "800 MHz", "0 Hz".
std::string clock_rate_text(std::uint64_t hz);

// The unit a column of times is shown in, chosen once for the column so its
// figures line up: s from 1000 ms on, ms from 1 ms on, else µs.
struct TimeUnit {
  std::string_view name;
  double per_ms;
};
TimeUnit time_unit_for(double largest_ms);
// `ms` in `unit` with three decimals; `sign` adds "+" to what is not
// negative.
std::string time_text(double ms, TimeUnit unit, bool sign = false);

}  // namespace tarn_stack
