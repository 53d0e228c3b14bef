// JSON forms of the query report and the calibration database, with their
// keys in the documented order (lower camel case).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "calibration.h"
#include "query.h"

namespace tarn_profile {

using OrderedJson = nlohmann::ordered_json;

OrderedJson to_json(const MetadataEntry& entry);
OrderedJson to_json(const GroupSummary& group);
OrderedJson to_json(const SampleRecord& sample);
OrderedJson to_json(const QueryReport& report);

OrderedJson to_json(const CalibrationKey& key);
OrderedJson to_json(const CalibrationMeasurement& measurement);
OrderedJson to_json(const CalibrationDatabase& database);

// Pretty-printed with two-space indentation, no trailing newline. Fails only
// when a string is not valid UTF-8 (the message is the serialiser's).
std::expected<std::string, std::string> pretty(const OrderedJson& document);

// Exactly pretty(to_json(report)), written straight into the text without
// building the document (json_text.cc).
std::expected<std::string, std::string> pretty_json(const QueryReport& report);

}  // namespace tarn_profile
