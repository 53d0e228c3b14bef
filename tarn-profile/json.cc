// JSON forms of query reports and calibration databases, written with the
// JSON writer straight into the text. A query's samples come from its
// records or, streamed, straight from the report, through one writer, so
// the two documents are the same.
#include "json.h"

namespace tarn_profile {
namespace {

using tarn_support::JsonWriter;

// Every document here uses these options, so a streamed query and one built from records also
// agree in their line breaks and indentation.
constexpr tarn_support::JsonOptions pretty{.layout = tarn_support::JsonLayout::Pretty};

// One element of "samples", from a record or straight from the report's
// sample and step (the metadata entries of both have a name and a value).
template <class Metadata>
void write_sample(JsonWriter& json, std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t duration,
                  std::uint32_t phase, std::uint32_t epoch, std::string_view kind, std::string_view operation,
                  std::string_view kernel, const Metadata& metadata) {
  // The order of these calls is the order of the keys in the output. Both overloads below end up
  // here, so a field added or moved changes the record form and the streamed form together.
  json.begin_object();
  json.field("physicalTile", physical_tile);
  json.field("offset", offset);
  json.field("duration", duration);
  json.field("phase", phase);
  json.field("epoch", epoch);
  json.field("kind", kind);
  json.field("operation", operation);
  json.field("kernel", kernel);
  json.key("metadata");
  // Entries are written as an array of name and value objects rather than as one object keyed by
  // name, so entries that share a name all stay and keep their order.
  json.array_of(metadata, [](JsonWriter& json, const auto& entry) {
    json.begin_object();
    json.field("name", entry.name);
    json.field("value", entry.value);
    json.end_object();
  });
  json.end_object();
}

void write_sample(JsonWriter& json, const SampleRecord& sample) {
  write_sample(json, sample.physical_tile, sample.offset, sample.duration, sample.phase, sample.epoch, sample.kind,
               sample.operation, sample.kernel, sample.metadata);
}

// Tile, offset and duration come from the chosen entry, the kind from its sample, and the rest
// from the sample's step, so no SampleRecord has to be built for the streamed form.
void write_sample(JsonWriter& json, const ChosenSample& chosen) {
  const ProfileStep& step = step_of(*chosen.sample);
  write_sample(json, chosen.physical_tile, chosen.offset, chosen.duration, step.phase, step.epoch,
               kind_name(*chosen.sample), step.operation, step.kernel, step.metadata);
}

// The document up to the elements of "samples": the totals, the query's
// offset and the groups.
void write_head(JsonWriter& json, const QueryReport& report) {
  // This object is left open and ends on the key "samples" without a value. The caller must write
  // exactly one array next and then end the object.
  json.begin_object();
  write_totals(json, {.clock_hz = report.clock_hz,
                      .tile_count = report.tile_count,
                      .sample_count = report.sample_count,
                      .matched_sample_count = report.matched_sample_count,
                      .span_cycles = report.profile_span_cycles,
                      .span_ms = report.profile_span_ms});
  json.field("atOffset", report.at_offset);
  json.key("groups");
  json.array_of(report.groups, write_group);
  json.key("samples");
}

// The kernel and dimensions that identify a measurement are nested under "key", apart from the
// cycle statistics beside it.
void write_measurement(JsonWriter& json, const CalibrationMeasurement& measurement) {
  json.begin_object();
  json.key("key");
  json.begin_object();
  json.field("kernel", measurement.key.kernel);
  json.key("dimensions");
  json.object_of(measurement.key.dimensions);
  json.end_object();
  json.field("samples", measurement.samples);
  json.field("minimumCycles", measurement.minimum_cycles);
  json.field("medianCycles", measurement.median_cycles);
  json.field("p95Cycles", measurement.p95_cycles);
  json.field("maximumCycles", measurement.maximum_cycles);
  json.end_object();
}

}  // namespace

// Writes bare fields with no object around them, so the caller must already have an object open,
// as write_head does.
void write_totals(JsonWriter& json, const ReportTotals& totals) {
  json.field("clockHz", totals.clock_hz);
  json.field("tileCount", totals.tile_count);
  json.field("sampleCount", totals.sample_count);
  json.field("matchedSampleCount", totals.matched_sample_count);
  json.field("profileSpanCycles", totals.span_cycles);
  json.field("profileSpanMs", totals.span_ms);
}

// Unlike write_totals this writes a whole object, so it can be handed to array_of as the writer of
// one element.
void write_group(JsonWriter& json, const GroupSummary& group) {
  json.begin_object();
  json.field("name", group.name);
  json.key("dimensions");
  json.object_of(group.dimensions);
  json.field("sampleCount", group.sample_count);
  json.field("tileCount", group.tile_count);
  json.field("phaseCount", group.phase_count);
  json.field("phaseCycles", group.phase_cycles);
  json.field("phaseMs", group.phase_ms);
  json.field("workCycles", group.work_cycles);
  json.field("averageActiveTiles", group.average_active_tiles);
  json.field("meanCycles", group.mean_cycles);
  json.field("p50Cycles", group.p50_cycles);
  json.field("p95Cycles", group.p95_cycles);
  json.field("maximumCycles", group.maximum_cycles);
  json.field("firstOffset", group.first_offset);
  json.field("lastOffset", group.last_offset);
  json.end_object();
}

std::string pretty_json(const QueryReport& report) {
  std::string out;
  JsonWriter json(out, pretty);
  write_head(json, report);
  // The lambda picks the record overload, since the bare name write_sample would be ambiguous as
  // an argument.
  json.array_of(report.samples, [](JsonWriter& json, const SampleRecord& sample) { write_sample(json, sample); });
  json.end_object();
  return out;
}

// The head comes from query.report but the samples come from query.chosen. On success the closing
// brackets, written after the last flush check, are still in the buffer, so the caller has to
// flush what remains.
std::expected<void, int> write_pretty_json(const StreamedQuery& query, PieceBuffer& out) {
  JsonWriter json(out.text(), pretty);
  write_head(json, query.report);
  // The array is opened and closed by hand, because the loop must be able to return in the middle
  // when a flush fails.
  json.begin_array();
  for (const ChosenSample& chosen : query.chosen) {
    write_sample(json, chosen);
    // Checked after each complete sample, so the buffer need not hold the whole document. On an
    // error the array and the object stay unclosed, and what was written so far is not a complete
    // JSON document.
    if (auto flushed = out.maybe_flush(); !flushed) return flushed;
  }
  json.end_array();
  json.end_object();
  return {};
}

std::string pretty_json(const CalibrationDatabase& database) {
  std::string out;
  JsonWriter json(out, pretty);
  json.begin_object();
  json.field("schemaVersion", database.schema_version);
  json.field("target", database.target);
  json.field("buildId", database.build_id);
  json.field("clockHz", database.clock_hz);
  json.key("measurements");
  json.array_of(database.measurements, write_measurement);
  json.end_object();
  return out;
}

}  // namespace tarn_profile
