// The walk every export shares: the samples of a report that pass a query's
// filters, in report order, each with its normalised offset and duration
// computed exactly as `query` computes them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "query.h"

namespace tarn_profile::export_internal {

struct SelectedSample {
  std::size_t tile_index = 0;
  std::size_t index_in_tile = 0;
  const TileProfile* tile = nullptr;
  const CycleSample* sample = nullptr;
  const ProfileStep* step = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
};

using tarn_package::SamplePosition;

// A cursor over the selected samples (of the whole report, or of the
// samples from one position up to another, with the report's cycle origin
// given): `next` moves to the next one and returns false after the last.
// The report and query are borrowed.
class SelectedSampleWalk {
 public:
  SelectedSampleWalk(const ProfileReport& report, const Query& selection)
      : SelectedSampleWalk(report, selection, cycle_origin(report), {}, {report.tiles.size(), 0}) {}
  SelectedSampleWalk(const ProfileReport& report, const Query& selection, std::uint32_t origin, SamplePosition from,
                     SamplePosition to)
      : report_(report), selection_(selection), origin_(origin), tile_(from.tile), index_(from.index), to_(to) {}

  bool next() {
    while (tile_ < report_.tiles.size() && tile_ <= to_.tile) {
      const TileProfile& tile = report_.tiles[tile_];
      const std::size_t end = tile_ == to_.tile ? std::min(to_.index, tile.samples.size()) : tile.samples.size();
      while (index_ < end) {
        const CycleSample& sample = tile.samples[index_++];
        const std::uint64_t offset = normalised_offset(sample, origin_);
        const std::uint32_t length = duration(sample);
        if (!matches_query(selection_, tile.physical_tile, sample, offset, length)) continue;
        current_ = {tile_, index_ - 1, &tile, &sample, &step_of(sample), offset, length};
        return true;
      }
      if (tile_ == to_.tile) break;
      ++tile_;
      index_ = 0;
    }
    return false;
  }

  const SelectedSample& current() const { return current_; }

 private:
  const ProfileReport& report_;
  const Query& selection_;
  std::uint32_t origin_;
  std::size_t tile_ = 0;
  std::size_t index_ = 0;
  SamplePosition to_;
  SelectedSample current_;
};

// Calls `visit(const SelectedSample&)` for each selected sample from `from`
// up to (not including) `to`, `origin` being `cycle_origin(report)`;
// `visit` returns false to stop the walk. Returns how many samples were
// visited.
template <class Visit>
std::size_t for_each_selected_sample(const ProfileReport& report, const Query& selection, std::uint32_t origin,
                                     SamplePosition from, SamplePosition to, Visit&& visit) {
  SelectedSampleWalk walk(report, selection, origin, from, to);
  std::size_t visited = 0;
  while (walk.next()) {
    ++visited;
    if (!visit(walk.current())) break;
  }
  return visited;
}

// The same over the whole report.
template <class Visit>
std::size_t for_each_selected_sample(const ProfileReport& report, const Query& selection, Visit&& visit) {
  return for_each_selected_sample(report, selection, cycle_origin(report), SamplePosition{},
                                  SamplePosition{report.tiles.size(), 0}, visit);
}

}  // namespace tarn_profile::export_internal
