// Internal: the part of a walk over a report that every sample of a tile
// goes through, shared by the query walk (query_walk.h) and the phase walk
// (phase_walk.h).
//
// A TileWalker gives every sample its duration and normalised offset and
// raises the profile span with it. A sample of a selected tile whose step
// passes the filters that depend on the step alone (decided once per
// distinct step, in facts the walk makes) and whose time passes the time
// filters is counted as matched and handed to the walk's own work. The
// work is a lambda given to a template, so it is inlined into the loop and
// runs as fast as if it were written there; and the walker is a member of
// the walk, so the loop reaches its state and the walk's through one
// pointer (a free function given each piece of state on its own made the
// phase walk run about 1 % more instructions per sample).
//
// Tested through the two walks (query_test.cc and phases_test.cc).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "query.h"
#include "step_cache.h"

namespace tarn_profile::detail {

// What a walk counts of every sample it sees, selected or not.
struct WalkCounts {
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;

  // Adds what another walk counted.
  void add(const WalkCounts& other) {
    sample_count += other.sample_count;
    matched_sample_count += other.matched_sample_count;
    profile_span_cycles = std::max(profile_span_cycles, other.profile_span_cycles);
  }
};

// The samples of whole tiles, walked for one filter with the offsets
// measured from one origin; `Facts` is what the walk knows of a distinct
// step, a value whose `selected` tells whether the filters that depend on
// the step alone select it.
template <class Facts>
class TileWalker {
 public:
  TileWalker(const SampleFilter& filter, std::uint32_t origin) : filter_(filter), origin_(origin) {}

  WalkCounts counts;

  // Walks the samples of `tile`, counting them, and calls
  // `visit(sample, step, facts, offset, length)` for each one the filter
  // selects; `make_facts(step)` makes the facts of a step met first.
  template <class MakeFacts, class Visit>
  void walk(const TileProfile& tile, MakeFacts&& make_facts, Visit&& visit) {
    counts.sample_count += tile.samples.size();
    const bool tile_selected = filter_.selects_tile(tile.physical_tile);
    steps_.restart();
    for (const CycleSample& sample : tile.samples) {
      const std::uint32_t length = duration(sample);
      const std::uint64_t offset = normalised_offset(sample, origin_);
      counts.profile_span_cycles = std::max(counts.profile_span_cycles, offset + length);
      if (!tile_selected) continue;

      const ProfileStep& step = step_of(sample);
      Facts& facts = steps_.find_or_insert(&step, [&] { return make_facts(step); });
      if (!facts.selected || !filter_.selects_time(offset, length)) continue;
      ++counts.matched_sample_count;
      visit(sample, step, facts, offset, length);
    }
  }

 private:
  const SampleFilter& filter_;
  std::uint32_t origin_;
  tarn_package::StepFacts<Facts> steps_;
};

}  // namespace tarn_profile::detail
