// QueryWalk: folding the samples of whole tiles into per-group accumulators,
// merging walks, and turning the accumulators into the sorted groups. Its
// tests are query_test.cc's (see query_walk.h).
#include "query_walk.h"

#include <algorithm>

#include "query_internal.h"

namespace tarn_profile::detail {
namespace {

// Gathers selected samples into one accumulator per group and turns the accumulators into the
// sorted report. For each tile, walk passes two callbacks to the tile walker: one works out the
// facts of a step, the other folds a sample into its group. group_of maps a group name to a
// position shared by names_ and accumulators_, and absorb matches the groups of two walks by that
// name. finish moves the gathered data out through summarise, so it must come last and only once.
GroupSummary summarise(std::string name, Accumulator& accumulator, std::uint64_t clock_hz) {
  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(accumulator.dimensions);
  auto& durations = accumulator.durations;
  summary.sample_count = static_cast<std::size_t>(durations.count());
  summary.tile_count = accumulator.tiles.size();
  summary.phase_count = accumulator.phases.size();
  summary.phase_cycles = accumulator.spans.length();
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.work_cycles = accumulator.work_cycles;
  summary.average_active_tiles =
      summary.phase_cycles == 0 ? 0.0
                                : static_cast<double>(summary.work_cycles) / static_cast<double>(summary.phase_cycles);
  summary.mean_cycles = summary.sample_count == 0
                            ? 0.0
                            : static_cast<double>(summary.work_cycles) / static_cast<double>(summary.sample_count);
  // percentile_index must not be given a count of 0. For 100 samples it yields ranks 94 and 49,
  // counted from 0.
  if (summary.sample_count != 0) {
    summary.maximum_cycles = durations.maximum();
    summary.p95_cycles = durations.at_rank(percentile_index(summary.sample_count, 95));
    summary.p50_cycles = durations.at_rank(percentile_index(summary.sample_count, 50));
  }
  summary.first_offset = accumulator.first_offset;
  summary.last_offset = accumulator.last_offset;
  return summary;
}

}  // namespace

void QueryWalk::walk(std::size_t entry) {
  const TileProfile& tile = report_.tiles[entry];
  const bool by_tile = query_.group_by == GroupBy::Tile;
  std::size_t tile_group = no_group;
  // Phase 3 with epoch 9 becomes 0x0000000300000009. The phase is widened before the shift so that
  // it lands in the upper half.
  const auto facts_of = [&](const ProfileStep& step) {
    return StepInfo{.selected = query_.selects_step(step),
                    .phase_key = (static_cast<std::uint64_t>(step.phase) << 32) | step.epoch};
  };
  const auto fold = [&](const CycleSample& sample, const ProfileStep&, StepInfo& info, std::uint64_t offset,
                        std::uint32_t length) {
    std::size_t current;
    // One step can occur on many tiles, so when grouping by tile its group cannot be cached with
    // the step; it is kept for the current tile instead.
    if (by_tile) {
      if (tile_group == no_group) tile_group = group_of(tile.physical_tile, sample, offset);
      current = tile_group;
    } else {
      if (info.group == no_group) info.group = group_of(tile.physical_tile, sample, offset);
      current = info.group;
    }
    // The reference is taken only after group_of has run, because a new group can reallocate the
    // vector.
    Accumulator& group = accumulators_[current];
    group.durations.add(length);
    if (group.last_tile_entry != entry) {
      group.last_tile_entry = entry;
      group.tiles.insert(tile.physical_tile);
    }
    // Only the last group is remembered. Grouped by tile, a step can return to an earlier group
    // and offer its phase again, which the key set has to absorb.
    if (info.phase_counted != current) {
      info.phase_counted = current;
      group.add_phase(info.phase_key);
    }
    group.spans.add(static_cast<std::uint32_t>(offset), length);
    group.work_cycles += length;
    group.first_offset = std::min(group.first_offset, offset);
    // The end is added in 64 bits, as it can pass the 32-bit range.
    group.last_offset = std::max(group.last_offset, offset + length);
    if (query_.sample_limit != 0)
      longest_.offer(ChosenSample{.sample = &sample,
                                  .physical_tile = tile.physical_tile,
                                  .duration = length,
                                  .offset = static_cast<std::uint32_t>(offset),
                                  .tile_entry = static_cast<std::uint32_t>(entry)});
  };
  tiles_.walk(tile, facts_of, fold);
}

void QueryWalk::absorb(QueryWalk& other) {
  tiles_.counts.add(other.tiles_.counts);
  for (std::size_t i = 0; i < other.names_.size(); ++i) {
    // Positions differ between walks, so the name decides. The key is copied into the index before
    // the name is moved below, and new groups are only appended, which keeps positions cached in
    // this walk valid.
    auto [it, created] = index_.try_emplace(other.names_[i], accumulators_.size());
    if (created) {
      names_.push_back(std::move(other.names_[i]));
      accumulators_.push_back(std::move(other.accumulators_[i]));
    } else {
      accumulators_[it->second].absorb(other.accumulators_[i]);
    }
  }
  longest_.absorb(other.longest_);
}

StreamedQuery QueryWalk::finish() {
  StreamedQuery streamed;
  QueryReport& result = streamed.report;
  result.clock_hz = report_.clock_hz;
  result.tile_count = report_.tiles.size();
  result.at_offset = query_.at_offset;
  const WalkCounts& counts = tiles_.counts;
  result.sample_count = counts.sample_count;
  result.matched_sample_count = counts.matched_sample_count;
  result.profile_span_cycles = counts.profile_span_cycles;
  result.profile_span_ms = cycles_to_ms(counts.profile_span_cycles, report_.clock_hz);
  result.groups.reserve(accumulators_.size());
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    result.groups.push_back(summarise(std::move(names_[i]), accumulators_[i], report_.clock_hz));
    accumulators_[i] = Accumulator{};  // release the group's lists as soon as they are summarised
  }
  // Accumulator order depends on how tiles were shared, so compare_groups itself has to settle
  // ties between groups.
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& a, const GroupSummary& b) { return compare_groups(a, b, query_.sort_by); });
  // The cut comes after sorting and leaves the sample counts untouched.
  if (query_.limit && result.groups.size() > *query_.limit) result.groups.resize(*query_.limit);
  streamed.chosen = longest_.take_sorted();
  return streamed;
}

// The name is written into a reused buffer, and a string is stored only for a new group. That
// group takes its first offset from this sample, since the default 0 would win every later min.
std::size_t QueryWalk::group_of(std::uint32_t physical_tile, const CycleSample& sample, std::uint64_t offset) {
  write_group_name(query_, physical_tile, sample, name_);
  auto [it, created] = index_.try_emplace(name_, accumulators_.size());
  if (created) {
    names_.push_back(name_);
    Accumulator& group = accumulators_.emplace_back();
    group.dimensions = group_key(query_, physical_tile, sample).dimensions;
    group.first_offset = offset;
  }
  return it->second;
}

}  // namespace tarn_profile::detail
