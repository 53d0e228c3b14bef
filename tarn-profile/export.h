// Exports of a profile report into the formats other tools read: an SQLite
// database (export_sqlite), the trace event format that timeline viewers
// load (export_trace_json) and the folded stacks of flame-graph tools
// (export_folded).
//
// Every export writes the samples that pass the filters of a Query (kind,
// kernel, operation text, tiles, phases, metadata, at_offset; its grouping,
// order and limits are ignored), in report order, with the normalised
// offsets and durations that `query` computes, so exported numbers agree
// with query results. The text writers stream: they hold a few pieces of
// output at a time, never all of it. The SQLite export holds its sample
// rows (24 bytes each) to store them by step. Texts from the report that
// are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "piece_buffer.h"
#include "query.h"

namespace tarn_profile {

// The formats a report can be exported in, one writer each below.
enum class ExportFormat { Sqlite, TraceJson, Folded };

enum class ExportErrorKind : std::uint8_t {
  Write,     // "cannot write the export: " + the system's description
  Database,  // "SQLite error: " + the library's message
};

struct ExportError {
  using Kind = ExportErrorKind;

  Kind kind = Kind::Write;
  std::string message;
  std::shared_ptr<const tarn_support::Error> cause;

  std::string display() const;

  static ExportError write(int errnum);
  static ExportError database(std::string message);
};

// Where the text exports go: called with consecutive pieces of the output;
// returns the errno of a failed write.
using ExportSink = TextSink;

// Describes the export in its header rows: the report's file name as the
// user gave it and the version of the tool that wrote the export.
struct ExportSource {
  std::string report_name;
  std::string tool_version;
};

// Writes the selected samples into a new SQLite database at `database` (an
// empty or absent file; the caller puts it in place). The schema is
// described in export_sqlite.cc. Returns the number of samples written.
std::expected<std::size_t, ExportError> export_sqlite(const ProfileReport& report, const Query& selection,
                                                      const std::filesystem::path& database,
                                                      const ExportSource& source);

// Writes one trace-event JSON document: a process named after the report,
// one thread per tile ("tile N"), one complete event per selected sample.
// Large reports are formatted on two threads; `samples_per_thread` lowers
// the size at which that starts (for tests).
std::expected<std::size_t, ExportError> export_trace_json(const ProfileReport& report, const Query& selection,
                                                          const ExportSource& source, const ExportSink& sink);
std::expected<std::size_t, ExportError> export_trace_json(const ProfileReport& report, const Query& selection,
                                                          const ExportSource& source, const ExportSink& sink,
                                                          std::size_t samples_per_thread);

// Writes one line "kind;kernel;operation CYCLES" per distinct stack (empty
// parts left out), ordered by stack, CYCLES the summed durations.
std::expected<std::size_t, ExportError> export_folded(const ProfileReport& report, const Query& selection,
                                                      const ExportSink& sink);

}  // namespace tarn_profile
