// JSON forms of the query report and the calibration database, with their
// keys in the documented order (lower camel case): doubles keep a
// fractional part (0.0 prints as 0.0), absent optionals are null and
// ordered maps become objects in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "calibration.h"
#include "json_writer.h"
#include "piece_buffer.h"
#include "query.h"

namespace tarn_profile {

// The totals a query report opens with; a comparison shows them for each
// of its two reports.
struct ReportTotals {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t span_cycles = 0;
  double span_ms = 0.0;
};

// Pretty-printed with two-space indentation, no trailing newline.
std::string pretty_json(const QueryReport& report);
std::string pretty_json(const CalibrationDatabase& database);

// The same document as pretty_json of the QueryReport that `query` gives,
// appended to `out` sample by sample, with the full pieces handed on as it
// goes; the caller flushes what is left. Returns the errno of a failed
// write, after which nothing more is written.
std::expected<void, int> write_pretty_json(const StreamedQuery& query, PieceBuffer& out);

// The parts of a query report that the comparison's document holds in the
// same form: the totals (as members of the object being written) and a
// group (as an object).
void write_totals(tarn_support::JsonWriter& json, const ReportTotals& totals);
void write_group(tarn_support::JsonWriter& json, const GroupSummary& group);

}  // namespace tarn_profile
