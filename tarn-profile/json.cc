// JSON forms of query reports and calibration databases. Objects are built
// as ordered JSON so keys come out in insertion order; doubles stay JSON
// numbers with a fractional part (0.0 prints as 0.0), absent optionals are
// null and ordered maps become objects in key order.
#include "json.h"

namespace tarn_profile {
namespace {

// The std::map hands over its names in byte order and the ordered object appends each new key, so
// {"z": "1", "a": "2"} comes out with "a" first. Starting from object() makes an empty map print
// as {} and not as null.
OrderedJson map_json(const std::map<std::string, std::string>& map) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [name, value] : map) object[name] = value;
  return object;
}

}  // namespace

// Entries become separate name/value objects for an array, not members of one object, so a
// repeated name keeps both values and the list's order survives.
OrderedJson to_json(const MetadataEntry& entry) {
  OrderedJson json = OrderedJson::object();
  json["name"] = entry.name;
  json["value"] = entry.value;
  return json;
}

OrderedJson to_json(const GroupSummary& group) {
  OrderedJson json = OrderedJson::object();
  json["name"] = group.name;
  json["dimensions"] = map_json(group.dimensions);
  json["sampleCount"] = static_cast<std::uint64_t>(group.sample_count);
  json["tileCount"] = static_cast<std::uint64_t>(group.tile_count);
  json["phaseCount"] = static_cast<std::uint64_t>(group.phase_count);
  json["phaseCycles"] = group.phase_cycles;
  json["phaseMs"] = group.phase_ms;
  json["workCycles"] = group.work_cycles;
  json["averageActiveTiles"] = group.average_active_tiles;
  json["meanCycles"] = group.mean_cycles;
  json["p50Cycles"] = group.p50_cycles;
  json["p95Cycles"] = group.p95_cycles;
  json["maximumCycles"] = group.maximum_cycles;
  json["firstOffset"] = group.first_offset;
  json["lastOffset"] = group.last_offset;
  return json;
}

OrderedJson to_json(const SampleRecord& sample) {
  OrderedJson json = OrderedJson::object();
  json["physicalTile"] = sample.physical_tile;
  json["offset"] = sample.offset;
  json["duration"] = sample.duration;
  json["phase"] = sample.phase;
  json["epoch"] = sample.epoch;
  json["kind"] = sample.kind;
  json["operation"] = sample.operation;
  json["kernel"] = sample.kernel;
  // An explicit array, because a default-constructed value is null and a sample without metadata
  // has to print [].
  OrderedJson metadata = OrderedJson::array();
  for (const auto& entry : sample.metadata) metadata.push_back(to_json(entry));
  json["metadata"] = std::move(metadata);
  return json;
}

OrderedJson to_json(const QueryReport& report) {
  OrderedJson json = OrderedJson::object();
  json["clockHz"] = report.clock_hz;
  json["tileCount"] = static_cast<std::uint64_t>(report.tile_count);
  json["sampleCount"] = static_cast<std::uint64_t>(report.sample_count);
  json["matchedSampleCount"] = static_cast<std::uint64_t>(report.matched_sample_count);
  json["profileSpanCycles"] = report.profile_span_cycles;
  json["profileSpanMs"] = report.profile_span_ms;
  // Both branches are wrapped because the conditional needs one common type. The test is for
  // presence, not for zero: a set offset of 0 prints 0 and an unset one prints null, with the key
  // kept either way.
  json["atOffset"] = report.at_offset ? OrderedJson(*report.at_offset) : OrderedJson(nullptr);
  OrderedJson groups = OrderedJson::array();
  for (const auto& group : report.groups) groups.push_back(to_json(group));
  // Moved, since assigning the named array would deep-copy the groups just built.
  json["groups"] = std::move(groups);
  OrderedJson samples = OrderedJson::array();
  for (const auto& sample : report.samples) samples.push_back(to_json(sample));
  json["samples"] = std::move(samples);
  return json;
}

OrderedJson to_json(const CalibrationKey& key) {
  OrderedJson json = OrderedJson::object();
  json["kernel"] = key.kernel;
  json["dimensions"] = map_json(key.dimensions);
  return json;
}

OrderedJson to_json(const CalibrationMeasurement& measurement) {
  OrderedJson json = OrderedJson::object();
  json["key"] = to_json(measurement.key);
  json["samples"] = measurement.samples;
  json["minimumCycles"] = measurement.minimum_cycles;
  json["medianCycles"] = measurement.median_cycles;
  json["p95Cycles"] = measurement.p95_cycles;
  json["maximumCycles"] = measurement.maximum_cycles;
  return json;
}

OrderedJson to_json(const CalibrationDatabase& database) {
  OrderedJson json = OrderedJson::object();
  json["schemaVersion"] = database.schema_version;
  json["target"] = database.target;
  json["buildId"] = database.build_id;
  json["clockHz"] = database.clock_hz;
  OrderedJson measurements = OrderedJson::array();
  for (const auto& measurement : database.measurements) measurements.push_back(to_json(measurement));
  json["measurements"] = std::move(measurements);
  return json;
}

// dump checks UTF-8 while it serialises and throws on a bad byte such as 0xff. The exception
// becomes the error value here, so a caller gets either the whole text or none of it.
std::expected<std::string, std::string> pretty(const OrderedJson& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tarn_profile
