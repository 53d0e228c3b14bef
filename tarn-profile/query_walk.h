// Internal: one walk of a query over a share of the report's tiles.
//
// A walk visits whole tiles, sample by sample (tile_walk.h): every sample
// gets its normalised offset and duration, the profile span is raised, and
// a selected sample is folded into the accumulator of its group, found
// through a hash map keyed by the group name. Walks over different shares
// (on different threads) are merged afterwards; the result does not depend
// on how the tiles were shared. Only when finishing are the per-group statistics
// computed and the (short) group list sorted.
//
// Three things keep a walk cheap on reports with millions of samples:
// - Samples share immutable steps (the reader interns equal ones), so every
//   per-step fact (the step filters, the group of the step, its phase, and
//   whether that phase is already counted) is worked out once per distinct
//   step and looked up by the step's address afterwards. Grouping by tile
//   works the group out once per tile instead.
// - A group keeps neither every duration nor every interval: durations are
//   counted by value and intervals merged as they come (accumulators.h),
//   which gives the exact percentiles and union lengths.
// - The longest samples are kept in a bounded heap (longest_samples.h).
//
// The walk is tested through `query` in query_test.cc, against a literal
// reading of the algorithm on random reports (shared and equal steps,
// repeated physical tiles, counters that wrap) and with two walks merged:
// what a walk caches is only visible in the result it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "accumulators.h"
#include "longest_samples.h"
#include "query.h"
#include "step_cache.h"
#include "tile_walk.h"

namespace tarn_profile::detail {

inline constexpr std::size_t no_group = std::numeric_limits<std::size_t>::max();

struct Accumulator {
  std::map<std::string, std::string> dimensions;
  ValueCounts durations;
  SpanUnion spans;
  KeySet tiles;
  KeySet phases;
  std::uint64_t last_phase = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t work_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
  // The tile entry seen last, to skip repeated set insertions.
  std::size_t last_tile_entry = std::numeric_limits<std::size_t>::max();

  void add_phase(std::uint64_t key) {
    if (key == last_phase) return;  // samples of one phase often come in a row
    last_phase = key;
    phases.insert(key);
  }

  // Adds what another walk gathered for the same group.
  void absorb(Accumulator& other) {
    durations.absorb(other.durations);
    spans.absorb(other.spans);
    tiles.absorb(other.tiles);
    phases.absorb(other.phases);
    work_cycles += other.work_cycles;
    first_offset = std::min(first_offset, other.first_offset);
    last_offset = std::max(last_offset, other.last_offset);
  }
};

class QueryWalk {
 public:
  QueryWalk(const ProfileReport& report, const Query& query, std::uint32_t origin)
      : report_(report), query_(query), tiles_(query, origin), longest_(query.sample_limit) {}

  // Walks tile `entry` of the report.
  void walk(std::size_t entry);

  // Adds everything `other` gathered; `other` is spent.
  void absorb(QueryWalk& other);

  // The query's result from everything walked; the walk is spent.
  StreamedQuery finish();

 private:
  // What is known about each distinct step.
  struct StepInfo {
    bool selected = false;                // passes the filters that depend on the step alone
    std::size_t group = no_group;         // its group, once a sample of it was selected (not by tile)
    std::size_t phase_counted = no_group; // the group its (phase, epoch) was last counted in
    std::uint64_t phase_key = 0;          // (phase, epoch), kept here so the step itself is not read again
  };

  std::size_t group_of(std::uint32_t physical_tile, const CycleSample& sample, std::uint64_t offset);

  const ProfileReport& report_;
  const Query& query_;
  std::unordered_map<std::string, std::size_t> index_;  // group name -> accumulator
  std::vector<std::string> names_;
  std::vector<Accumulator> accumulators_;
  std::string name_;
  TileWalker<StepInfo> tiles_;
  LongestSamples longest_;
};

}  // namespace tarn_profile::detail
