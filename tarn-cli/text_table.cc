// TextTable: the column widths are found in one pass over the cells once
// they are escaped and shortened, then every line is padded to them. The
// figures' texts go through fmt.
#include "text_table.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tarn_support.h"

namespace tarn_stack {
namespace {

// Lays out text cells in padded columns and formats the figures shown in them. Cells are escaped
// and cut to their column's limit as they are added, so rendering only measures and pads finished
// text. Measuring and cutting both go by the same code point offsets, so a shortened cell fits the
// width that its padding is computed from.
constexpr std::string_view ellipsis = "…";
constexpr std::string_view column_gap = "  ";

// Byte offsets of the code points of `text`, and its size at the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  // The closing entry makes the list one longer than the number of code points, so a cut at the
  // very end is a valid index too: "aé" gives 0, 1, 3. The loop needs a decoded length of at least
  // 1 to advance, for malformed bytes too.
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < text.size(); at += tarn_support::decode_utf8(text, at).length) offsets.push_back(at);
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

std::size_t display_width(std::string_view text) { return code_point_offsets(text).size() - 1; }

std::string shorten_middle(std::string_view text, std::size_t width) {
  const std::vector<std::size_t> offsets = code_point_offsets(text);
  const std::size_t length = offsets.size() - 1;
  if (length <= width) return std::string(text);
  // Has to come before the subtraction below, which would wrap around for an unsigned 0.
  if (width == 0) return {};
  const std::size_t kept = width - 1;  // the ellipsis takes one column
  const std::size_t head = (kept + 1) / 2;
  const std::size_t tail = kept - head;
  std::string shortened(text.substr(0, offsets[head]));
  shortened += ellipsis;
  shortened += text.substr(offsets[length - tail]);
  return shortened;
}

TextTable::TextTable(std::vector<TableColumn> columns) : columns_(std::move(columns)) {}

void TextTable::add_row(std::vector<std::string> cells) {
  // Cells beyond the last column are dropped, which keeps the indexing by column here and in
  // render() within bounds.
  cells.resize(columns_.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Escaping comes first because it lengthens the text: a newline becomes two columns, and a
    // limit applied earlier could be exceeded again.
    std::string shown = tarn_support::escaped(cells[i]);
    if (columns_[i].max_width != 0) shown = shorten_middle(shown, columns_[i].max_width);
    cells[i] = std::move(shown);
  }
  rows_.push_back(std::move(cells));
}

std::string TextTable::render() const {
  std::vector<std::size_t> widths;
  // Headings are measured as given, so one longer than max_width still widens its column.
  for (const TableColumn& column : columns_) widths.push_back(display_width(column.heading));
  for (const auto& row : rows_)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));

  std::string out;
  auto add_line = [&](auto cell_of) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string_view cell = cell_of(i);
      // Cannot wrap, since widths[i] is the maximum over the heading and the column's cells.
      const std::string padding(widths[i] - display_width(cell), ' ');
      if (i != 0) out += column_gap;
      if (columns_[i].align == Align::Right) out += padding;
      out += cell;
      if (columns_[i].align == Align::Left) out += padding;
    }
    // No trailing spaces: the last column may be left-aligned or empty.
    const std::size_t end = out.find_last_not_of(' ');
    // The search covers all of `out`, so for a line of nothing but spaces it stops in an earlier
    // line or finds nothing. Both cases cut back to `start` and leave an empty line.
    out.resize(end == std::string::npos || end < start ? start : end + 1);
    out += '\n';
  };
  add_line([&](std::size_t i) -> std::string_view { return columns_[i].heading; });
  for (const auto& row : rows_) add_line([&](std::size_t i) -> std::string_view { return row[i]; });
  return out;
}

std::string clock_rate_text(std::uint64_t hz) {
  constexpr std::pair<double, std::string_view> units[] = {{1e9, "GHz"}, {1e6, "MHz"}, {1e3, "kHz"}};
  for (const auto& [scale, name] : units)
    if (static_cast<double>(hz) >= scale) return fmt::format("{:.12g} {}", static_cast<double>(hz) / scale, name);
  return fmt::format("{} Hz", hz);
}

// Compares the value as it is, so for signed times the caller has to pass the largest magnitude.
TimeUnit time_unit_for(double largest_ms) {
  if (largest_ms >= 1000) return {"s", 0.001};
  if (largest_ms >= 1) return {"ms", 1};
  return {"µs", 1000};
}

std::string time_text(double ms, TimeUnit unit, bool sign) {
  const double value = ms * unit.per_ms;
  return sign ? fmt::format("{:+.3f}", value) : fmt::format("{:.3f}", value);
}

}  // namespace tarn_stack
