// The calibration database: cycles per invocation of every compute kernel,
// per distinct set of descriptive metadata, collated from profile reports.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tarn_package.h"

namespace tarn_profile {

// Ordered by kernel, then by the dimensions as a sequence of (name, value)
// pairs in name order; all comparisons byte-wise, a prefix first.
struct CalibrationKey {
  std::string kernel;
  std::map<std::string, std::string> dimensions;

  auto operator<=>(const CalibrationKey&) const = default;
  bool operator==(const CalibrationKey&) const = default;
};

struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
};

struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;
  std::vector<CalibrationMeasurement> measurements;
};

// Collates the used compute samples of `reports` (borrowed, in order). Fails
// with "at least one profile is required" or "profile clock frequencies
// differ".
std::expected<CalibrationDatabase, std::string> calibrate_profiles(std::span<const tarn_package::ProfileReport> reports,
                                                                   std::string target, std::string build_id);

// The invocation count a step's metadata declares: the first "invocations"
// entry as a decimal u32 (one leading '+' allowed); 1 when absent,
// unparsable or 0.
std::uint32_t invocations_of(const tarn_package::ProfileStep& step);

}  // namespace tarn_profile
