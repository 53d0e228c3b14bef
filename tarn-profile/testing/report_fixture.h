// Small helpers for building profile reports in memory in tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn_package.h"

namespace tarn_profile_testing {

using tarn_package::ProfileStepKind;

// The defaults describe a complete compute step, so a test names only the fields it cares about;
// designated initialisers must follow the declaration order.
struct StepSpec {
  ProfileStepKind kind = ProfileStepKind::Compute;
  std::string operation = "op";
  std::string kernel = "kernel";
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::uint32_t exchange_event_cycles = 0;
  std::vector<tarn_package::ProfileExchangeActivity> activities;
};

// Each call builds a step anew, so samples meant to share one must be given the same returned
// pointer.
inline std::shared_ptr<const tarn_package::ProfileStep> step(const StepSpec& wanted) {
  tarn_package::ProfileStep step;
  step.kind = wanted.kind;
  step.operation = wanted.operation;
  step.kernel = wanted.kernel;
  step.phase = wanted.phase;
  step.epoch = wanted.epoch;
  for (const auto& [name, value] : wanted.metadata) step.metadata.push_back({name, value});
  step.exchange_event_cycles = wanted.exchange_event_cycles;
  step.exchange_activities = wanted.activities;
  return tarn_package::share_step(std::move(step));
}

// Start and end are raw 32-bit counter values, stored as given, so a sample may cross the wrap:
// 0xFFFFFF64 to 0x90 lasts 0x12C = 300 cycles in unsigned arithmetic.
inline tarn_package::CycleSample sample(std::shared_ptr<const tarn_package::ProfileStep> step, std::uint32_t start,
                                        std::uint32_t end) {
  return tarn_package::CycleSample{std::move(step), start, end};
}

inline tarn_package::CycleSample sample(const StepSpec& wanted, std::uint32_t start, std::uint32_t end) {
  return sample(step(wanted), start, end);
}

inline tarn_package::TileProfile tile(std::uint32_t physical_tile, std::vector<tarn_package::CycleSample> samples) {
  return tarn_package::TileProfile{physical_tile, std::move(samples)};
}

// Tiles keep the order given. With the default clock one cycle is one nanosecond, so 1,000,000
// cycles are 1 ms.
inline tarn_package::ProfileReport report(std::vector<tarn_package::TileProfile> tiles,
                                          std::uint64_t clock_hz = 1'000'000'000) {
  return tarn_package::ProfileReport{clock_hz, std::move(tiles)};
}

}  // namespace tarn_profile_testing
