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

}  // namespace tarn_stack
