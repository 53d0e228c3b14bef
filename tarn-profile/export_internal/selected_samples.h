// The walk every export shares: the samples of a report that pass a query's
// filters, in report order, each with its normalised offset and duration
// computed exactly as `query` computes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "query.h"

namespace tarn_profile::export_internal {

struct SelectedSample {
  std::size_t tile_index;
  const TileProfile& tile;
  std::size_t index_in_tile;
  const CycleSample& sample;
  const ProfileStep& step;
  std::uint64_t offset;
  std::uint32_t duration;
};

// Calls `visit(const SelectedSample&)` for each selected sample; `visit`
// returns false to stop the walk. Returns how many samples were visited.
template <class Visit>
std::size_t for_each_selected_sample(const ProfileReport& report, const Query& selection, Visit&& visit) {
  const std::uint32_t origin = cycle_origin(report);
  std::size_t visited = 0;
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      const std::uint64_t offset = normalised_offset(sample, origin);
      const std::uint32_t length = duration(sample);
      if (!matches_query(selection, tile.physical_tile, sample, offset, length)) continue;
      ++visited;
      if (!visit(SelectedSample{t, tile, s, sample, step_of(sample), offset, length})) return visited;
    }
  }
  return visited;
}

}  // namespace tarn_profile::export_internal
