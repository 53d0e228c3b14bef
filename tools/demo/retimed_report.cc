// Rebuilds each tile's timeline sample by sample with the new lengths:
// first each kernel's new timing, then the straggler's doubling.
#include "retimed_report.h"

#include <map>
#include <memory>
#include <string>

namespace tarn_demo {
namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileStep;

// The new length of a sample of `step`, and the step it is measured for.
struct Retimed {
  std::uint32_t cycles;
  std::shared_ptr<const ProfileStep> step;
};

// Untouched kernels and matmul or softmax keep the input's shared step. Only relu needs a new one,
// because its metadata changes.
Retimed retime(const CycleSample& sample, std::map<const ProfileStep*, std::shared_ptr<const ProfileStep>>& doubled) {
  // Unsigned subtraction gives the right length across a counter wrap: 0xFFFFFFF0 to 0x10 is 32
  // cycles.
  const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
  const ProfileStep& step = sample.step_value();
  if (step.kernel == "matmul_f32") return {cycles + cycles / 10, sample.step};
  // Integer division rounds the cut down: 105 cycles become 105 - 26 = 79.
  if (step.kernel == "softmax_f32") return {cycles - cycles / 4, sample.step};
  if (step.kernel != "relu_f32") return {cycles, sample.step};
  // Keyed by the step's address, so samples that share a step also share one doubled copy, across
  // tiles too.
  auto& twice = doubled[&step];
  if (!twice) {
    ProfileStep copy = step;
    // std::stoul throws if the value does not start with a number.
    for (auto& entry : copy.metadata)
      if (entry.name == "invocations") entry.value = std::to_string(2 * std::stoul(entry.value));
    twice = tarn_package::share_step(std::move(copy));
  }
  return {2 * cycles, twice};
}

}  // namespace

tarn_package::ProfileReport retimed_report(const tarn_package::ProfileReport& report) {
  tarn_package::ProfileReport result{report.clock_hz, {}};
  std::map<const ProfileStep*, std::shared_ptr<const ProfileStep>> doubled;
  for (const auto& tile : report.tiles) {
    tarn_package::TileProfile& copy = result.tiles.emplace_back();
    copy.physical_tile = tile.physical_tile;
    // Starting both ends at the first sample's start makes its gap 0, so each tile begins at its
    // original cycle.
    std::uint32_t old_end = tile.samples.empty() ? 0 : tile.samples.front().start_cycle;
    std::uint32_t new_end = old_end;
    for (const CycleSample& sample : tile.samples) {
      const std::uint32_t start = new_end + (sample.start_cycle - old_end);  // the same gap, modulo 2^32
      Retimed retimed = retime(sample, doubled);
      const ProfileStep& step = sample.step_value();
      // Applied after retime, so a softmax sample of 1000 cycles becomes 750, then 1500.
      if (tile.physical_tile == straggler_tile && step.phase == straggler_phase &&
          step.kind == tarn_package::ProfileStepKind::Compute)
        retimed.cycles *= 2;
      copy.samples.push_back(CycleSample{std::move(retimed.step), start, start + retimed.cycles});
      old_end = sample.end_cycle;
      new_end = start + retimed.cycles;
    }
  }
  return result;
}

}  // namespace tarn_demo
