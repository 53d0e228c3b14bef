// JSON forms of query reports and calibration databases, written with the
// JSON writer straight into the text.
#include "json.h"

namespace tarn_profile {
namespace {

using tarn_support::JsonWriter;

constexpr tarn_support::JsonOptions pretty{.layout = tarn_support::JsonLayout::Pretty};

void write_sample(JsonWriter& json, const SampleRecord& sample) {
  json.begin_object();
  json.field("physicalTile", sample.physical_tile);
  json.field("offset", sample.offset);
  json.field("duration", sample.duration);
  json.field("phase", sample.phase);
  json.field("epoch", sample.epoch);
  json.field("kind", sample.kind);
  json.field("operation", sample.operation);
  json.field("kernel", sample.kernel);
  json.key("metadata");
  json.array_of(sample.metadata, [](JsonWriter& json, const MetadataEntry& entry) {
    json.begin_object();
    json.field("name", entry.name);
    json.field("value", entry.value);
    json.end_object();
  });
  json.end_object();
}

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

void write_totals(JsonWriter& json, const ReportTotals& totals) {
  json.field("clockHz", totals.clock_hz);
  json.field("tileCount", totals.tile_count);
  json.field("sampleCount", totals.sample_count);
  json.field("matchedSampleCount", totals.matched_sample_count);
  json.field("profileSpanCycles", totals.span_cycles);
  json.field("profileSpanMs", totals.span_ms);
}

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
  json.array_of(report.samples, write_sample);
  json.end_object();
  return out;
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
