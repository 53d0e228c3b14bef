// What the profile command tests share: running the real binary with the
// "command completed" log line switched off, and samples of steps described
// in a line (no kernel unless one is given).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "tarn_package.h"

// The tests take the names below with `using namespace tarn_cli_testing`.
namespace tarn_cli_testing {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_package::TileProfile;
using tarn_testing::lines_of;
using tarn_testing::ScratchDir;

// Results only: the log line "command completed" is switched off.
inline tarn_testing::ProcessResult run(const std::vector<std::string>& args, const ScratchDir& dir) {
  return tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
}

struct StepSpec {
  ProfileStepKind kind = ProfileStepKind::Compute;
  std::string operation = "op";
  std::string kernel;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::vector<tarn_package::ProfileMetadata> metadata = {};
  std::uint32_t exchange_event_cycles = 0;
  std::vector<tarn_package::ProfileExchangeActivity> activities = {};
};

inline CycleSample sample(const StepSpec& wanted, std::uint32_t start, std::uint32_t end) {
  ProfileStep step;
  step.kind = wanted.kind;
  step.operation = wanted.operation;
  step.kernel = wanted.kernel;
  step.phase = wanted.phase;
  step.epoch = wanted.epoch;
  step.metadata = wanted.metadata;
  step.exchange_event_cycles = wanted.exchange_event_cycles;
  step.exchange_activities = wanted.activities;
  return CycleSample{tarn_package::share_step(std::move(step)), start, end};
}

}  // namespace tarn_cli_testing
