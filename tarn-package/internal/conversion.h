// Internal: the conversion rules shared by the package and report readers.
//
// Converters take Cap'n Proto readers and return owned records. A fault in
// the content (non-UTF-8 text, an enum number that names no enumerant) is
// thrown as ConversionFailure, and the Cap'n Proto library throws its own
// exceptions for malformed messages; the public entry points catch both and
// return a PackageError, so nothing is thrown past them.
#pragma once

#include <capnp/blob.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "application.h"
#include "package_error.h"
#include "utf8.h"

namespace tarn_package::detail {

using tarn_support::utf8_error;

struct ConversionFailure {
  PackageError error;
};

inline std::string_view text_view(capnp::Text::Reader text) { return std::string_view(text.begin(), text.size()); }

inline std::string to_string(capnp::Text::Reader text) {
  std::string_view view = text_view(text);
  if (auto fault = utf8_error(view)) throw ConversionFailure{PackageError::utf8(std::move(*fault))};
  return std::string(view);
}

inline ProfileStepKind to_step_kind(std::uint16_t raw) {
  if (raw > static_cast<std::uint16_t>(ProfileStepKind::Idle)) throw ConversionFailure{PackageError::schema_enum(raw)};
  return static_cast<ProfileStepKind>(raw);
}

inline ProfileExchangeActivityKind to_activity_kind(std::uint16_t raw) {
  if (raw > static_cast<std::uint16_t>(ProfileExchangeActivityKind::Receive))
    throw ConversionFailure{PackageError::schema_enum(raw)};
  return static_cast<ProfileExchangeActivityKind>(raw);
}

template <class List>
std::vector<std::uint32_t> to_numbers(List list) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(list.size());
  for (std::uint32_t value : list) numbers.push_back(value);
  return numbers;
}

// A step of a package plan or of a report (the two structs share a layout),
// fields read in schema order so the first fault is the first field's.
template <class StepReader>
ProfileStep to_step(StepReader reader) {
  ProfileStep step;
  step.local_index = reader.getLocalIndex();
  step.phase = reader.getPhase();
  step.epoch = reader.getEpoch();
  step.operation = to_string(reader.getOperation());
  step.kind = to_step_kind(static_cast<std::uint16_t>(reader.getKind()));
  step.kernel = to_string(reader.getKernel());
  auto metadata = reader.getMetadata();
  step.metadata.reserve(metadata.size());
  for (auto entry : metadata) {
    ProfileMetadata converted;
    converted.name = to_string(entry.getName());
    converted.value = to_string(entry.getValue());
    step.metadata.push_back(std::move(converted));
  }
  auto activities = reader.getExchangeActivities();
  step.exchange_activities.reserve(activities.size());
  for (auto activity : activities) {
    ProfileExchangeActivity converted;
    converted.kind = to_activity_kind(static_cast<std::uint16_t>(activity.getKind()));
    converted.start_cycle = activity.getStartCycle();
    converted.end_cycle = activity.getEndCycle();
    step.exchange_activities.push_back(converted);
  }
  step.exchange_event_cycles = reader.getExchangeEventCycles();
  return step;
}

}  // namespace tarn_package::detail
