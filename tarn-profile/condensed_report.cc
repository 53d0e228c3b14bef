// One walk over the samples; per-step totals are found by the step's
// address through tarn_package::StepFacts and kept in first-seen order, so the
// result is the same for the same report.
#include "condensed_report.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>


namespace tarn_profile {

// Walks the tiles once, copying first and exchange samples to the matching output tile and adding
// the lengths of the rest to one total per step address, shared across tiles. The totals are then
// written out as samples of one extra tile.
ProfileReport condensed_report(const ProfileReport& report) {
  ProfileReport condensed{report.clock_hz, {}};
  condensed.tiles.reserve(report.tiles.size() + 1);
  struct StepTotal {
    std::shared_ptr<const ProfileStep> step;
    std::uint64_t cycles = 0;
  };
  std::vector<StepTotal> totals;
  tarn_package::StepFacts<std::uint32_t> indices;
  std::uint32_t last_physical_tile = 0;
  for (const TileProfile& tile : report.tiles) {
    TileProfile& kept = condensed.tiles.emplace_back();
    kept.physical_tile = tile.physical_tile;
    last_physical_tile = std::max(last_physical_tile, tile.physical_tile);
    indices.restart();
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const CycleSample& sample = tile.samples[i];
      if (i == 0 || kind_of(sample) == StepKind::Exchange) {
        kept.samples.push_back(sample);
        continue;
      }
      // An index stays valid when totals grows, where a pointer into the vector would dangle after
      // a reallocation.
      const std::uint32_t index = indices.find_or_insert(&step_of(sample), [&] {
        totals.push_back({sample.step, 0});
        return static_cast<std::uint32_t>(totals.size() - 1);
      });
      totals[index].cycles += duration(sample);
    }
  }
  if (totals.empty()) return condensed;

  const std::uint32_t origin = cycle_origin(report);
  // One past the highest tile number, not the last one seen: tiles 3 and 1 give 4.
  TileProfile folded{last_physical_tile + 1, {}};
  for (const StepTotal& total : totals) {
    // A total of 0 yields no sample. Larger ones are cut at 2^32 − 1, since an end 2^32 past its
    // start would wrap back onto it and read as length 0: 0x2D0000000 becomes two full pieces and
    // 0xD0000002.
    for (std::uint64_t left = total.cycles; left > 0;) {
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max()));
      folded.samples.push_back(CycleSample{total.step, origin, origin + length});
      left -= length;
    }
  }
  condensed.tiles.push_back(std::move(folded));
  return condensed;
}

}  // namespace tarn_profile
