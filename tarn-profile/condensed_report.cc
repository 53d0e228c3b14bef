// One walk over the samples; per-step totals are kept per step value, in
// first-seen order, so the result depends only on the report's values: a
// report read on two threads may hold two objects for one step, and keying
// totals by the object split a step's total between them in a way that
// changed from run to run. A sample's step is found by its address
// (tarn_package::StepFacts), and only an object met for the first time is
// looked up by value (step_value.h).
#include "condensed_report.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "step_cache.h"
#include "step_value.h"

namespace tarn_profile {

ProfileReport condensed_report(const ProfileReport& report, std::vector<std::uint64_t>* folded_counts) {
  ProfileReport condensed{report.clock_hz, {}};
  condensed.tiles.reserve(report.tiles.size() + 1);
  struct StepTotal {
    std::shared_ptr<const ProfileStep> step;
    std::uint64_t cycles = 0;
    std::uint64_t samples = 0;
  };
  std::vector<StepTotal> totals;
  std::unordered_map<const ProfileStep*, std::uint32_t, StepValueHash, StepValueEqual> by_value;
  tarn_package::StepFacts<std::uint32_t> by_object;
  std::uint32_t last_physical_tile = 0;
  for (const TileProfile& tile : report.tiles) {
    TileProfile& kept = condensed.tiles.emplace_back();
    kept.physical_tile = tile.physical_tile;
    last_physical_tile = std::max(last_physical_tile, tile.physical_tile);
    by_object.restart();
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const CycleSample& sample = tile.samples[i];
      if (i == 0 || kind_of(sample) == StepKind::Exchange) {
        kept.samples.push_back(sample);
        continue;
      }
      const ProfileStep* step = &step_of(sample);
      const std::uint32_t index = by_object.find_or_insert(step, [&] {
        auto [entry, added] = by_value.try_emplace(step, static_cast<std::uint32_t>(totals.size()));
        if (added) totals.push_back({sample.step, 0});
        return entry->second;
      });
      totals[index].cycles += duration(sample);
      ++totals[index].samples;
    }
  }
  if (folded_counts != nullptr) folded_counts->clear();
  if (totals.empty()) return condensed;

  const std::uint32_t origin = cycle_origin(report);
  TileProfile folded{last_physical_tile + 1, {}};
  for (const StepTotal& total : totals) {
    // A step whose samples all last 0 cycles still gets one sample, so
    // that its count is kept.
    std::uint64_t samples = total.samples;
    std::uint64_t left = total.cycles;
    do {
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max()));
      folded.samples.push_back(CycleSample{total.step, origin, origin + length});
      if (folded_counts != nullptr) folded_counts->push_back(samples);
      samples = 0;
      left -= length;
    } while (left > 0);
  }
  condensed.tiles.push_back(std::move(folded));
  return condensed;
}

}  // namespace tarn_profile
