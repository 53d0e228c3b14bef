// One walk over the selected tiles; whether a step passes is decided once
// per distinct step (found by its address, as the query's walk does) and
// the time filters per sample.
#include "selected_report.h"

#include "step_cache.h"

namespace tarn_profile {

ProfileReport selected_report(const ProfileReport& report, const SampleFilter& filter) {
  ProfileReport selected{report.clock_hz, {}};
  const std::uint32_t origin = cycle_origin(report);
  // Per step whether it passes (not a bool: StepFacts keeps a vector of them).
  tarn_package::StepFacts<std::uint8_t> steps;
  for (const TileProfile& tile : report.tiles) {
    if (!filter.selects_tile(tile.physical_tile)) continue;
    TileProfile& kept = selected.tiles.emplace_back();
    kept.physical_tile = tile.physical_tile;
    steps.restart();
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = step_of(sample);
      if (!steps.find_or_insert(&step, [&] { return std::uint8_t{filter.selects_step(step)}; })) continue;
      if (!filter.selects_time(normalised_offset(sample, origin), duration(sample))) continue;
      kept.samples.push_back(sample);
    }
  }
  return selected;
}

}  // namespace tarn_profile
