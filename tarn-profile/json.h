// JSON forms of the query report and the calibration database, with their
// keys in the documented order (lower camel case): doubles keep a
// fractional part (0.0 prints as 0.0), absent optionals are null and
// ordered maps become objects in key order.
#pragma once

#include <string>

#include "calibration.h"
#include "json_writer.h"
#include "query.h"

namespace tarn_profile {

// Pretty-printed with two-space indentation, no trailing newline.
std::string pretty_json(const QueryReport& report);
std::string pretty_json(const CalibrationDatabase& database);

// One group of a query report as a JSON object (the comparison's document
// holds the groups of both sides in this form).
void write_json(tarn_support::JsonWriter& json, const GroupSummary& group);

}  // namespace tarn_profile
