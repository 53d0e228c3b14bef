// Comparing two profile reports.
//
// A side is the query's result plus the invocation counts of its groups.
// The invocation walk is a second pass over the report. It works out once
// per distinct step whether the step carries "invocations" metadata, its
// count and its group, and per sample only looks the step up by address
// (tarn_package::StepFacts, which mostly finds it without hashing).
//
// Changes and their per cents follow the clock rule of clock_comparison.h,
// whose exact per cents make the threshold decide as a reader expects.
#include "diff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "calibration.h"
#include "step_cache.h"

namespace tarn_profile {
namespace {

// What the invocation walk keeps per step: its invocation count (0 when the
// step carries none), and (unless groups are per tile) where its group's
// total is.
struct StepInvocations {
  // 0 can stand for "carries none" because invocations_of never returns less than 1.
  std::uint32_t invocations = 0;
  // Points at a value inside the `extra` map of extra_invocations. Elements of an unordered_map
  // keep their address when it rehashes, so the pointer holds while that map lives.
  std::uint64_t* total = nullptr;
};

// Checked apart from invocations_of, which returns 1 both for a missing entry and for a declared
// 1.
bool carries_invocations(const ProfileStep& step) {
  if (step.kind != tarn_package::ProfileStepKind::Compute || step.kernel.empty()) return false;
  return std::ranges::any_of(step.metadata, [](const auto& entry) { return entry.name == "invocations"; });
}

// Σ (invocations − 1) over the selected samples that carry invocations, per
// group. Added to the group's sample count, that is the group's invocations.
std::unordered_map<std::string, std::uint64_t> extra_invocations(const ProfileReport& report, const Query& query) {
  std::unordered_map<std::string, std::uint64_t> extra;
  tarn_package::StepFacts<StepInvocations> steps;
  const std::uint32_t origin = cycle_origin(report);
  const bool per_tile = query.group_by == GroupBy::Tile;
  const bool filtered = !query.selects_everything();
  for (const TileProfile& tile : report.tiles) {
    std::uint64_t* tile_total = nullptr;
    steps.restart();
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = step_of(sample);
      StepInvocations& known = steps.find_or_insert(
          &step, [&] { return StepInvocations{carries_invocations(step) ? invocations_of(step) : 0, nullptr}; });
      // Samples without a count never create an entry in `extra`, so a group made only of them
      // stays absent from the map.
      if (known.invocations == 0) continue;
      if (filtered && !matches_query(query, tile.physical_tile, sample, normalised_offset(sample, origin), duration(sample)))
        continue;
      // A step can run on several tiles, so with groups per tile its total can't be remembered
      // with the step. The pointer kept for the current tile is used instead, and it starts as
      // null on every tile.
      std::uint64_t*& total = per_tile ? tile_total : known.total;
      // The entry is created even if only 0 is added, since its presence tells Comparer that the
      // group carries invocations. Three samples declaring 4 and one declaring none add up to 9
      // here; with the group's 4 samples that makes 13 invocations.
      if (total == nullptr) total = &extra[group_key(query, tile.physical_tile, sample).name];
      *total += known.invocations - 1;
    }
  }
  return extra;
}

DiffTotals totals_of(const QueryReport& report) {
  return {report.clock_hz,           report.tile_count,          report.sample_count,
          report.matched_sample_count, report.profile_span_cycles, report.profile_span_ms};
}

// An absent percentage means the base was 0, so any current work counts as slower. The threshold
// itself is still "same": with a threshold of 10, a change of exactly 10 % is not slower.
DiffStatus status_of(std::optional<double> percent, std::uint64_t current_work, double threshold) {
  if (!percent) return current_work > 0 ? DiffStatus::Slower : DiffStatus::Same;
  if (*percent > threshold) return DiffStatus::Slower;
  if (*percent < -threshold) return DiffStatus::Faster;
  return DiffStatus::Same;
}

// Compares one group at a time under a single clock rule. It keeps references to both sides, so
// they must outlive it.
class Comparer {
 public:
  Comparer(const DiffSide& base, const DiffSide& current, double threshold)
      : base_(base), current_(current), threshold_(threshold), clocks_(base.report.clock_hz, current.report.clock_hz) {}

  const ClockComparison& clocks() const { return clocks_; }

  // At least one of the pointers must be non-null. A missing side counts as 0 cycles, so an added
  // group has no percentage and a removed one with work shows -100 %.
  GroupComparison compare(const GroupSummary* base, const GroupSummary* current) const {
    GroupComparison result;
    result.name = base != nullptr ? base->name : current->name;
    if (base != nullptr) result.base = *base;
    if (current != nullptr) result.current = *current;
    const std::uint64_t base_work = base != nullptr ? base->work_cycles : 0;
    const std::uint64_t current_work = current != nullptr ? current->work_cycles : 0;
    const CycleChange change = clocks_.change(base_work, current_work);
    result.change_cycles = change.cycles;
    result.change_ms = change.ms;
    result.change_percent = change.percent;

    if (base == nullptr) {
      result.status = DiffStatus::Added;
      return result;
    }
    if (current == nullptr) {
      result.status = DiffStatus::Removed;
      return result;
    }
    // Counts are used only when both sides have them; otherwise the change of the total cycles
    // decides the status.
    auto base_invocations = invocations(base_, *base);
    auto current_invocations = invocations(current_, *current);
    std::optional<double> decisive = result.change_percent;
    if (base_invocations && current_invocations) {
      result.base_invocations = base_invocations;
      result.new_invocations = current_invocations;
      result.base_cycles_per_invocation = static_cast<double>(base_work) / static_cast<double>(*base_invocations);
      result.new_cycles_per_invocation =
          static_cast<double>(current_work) / static_cast<double>(*current_invocations);
      // The invocation count goes into the scale, so no rounded quotient enters the percentage.
      // From 1000 cycles in 10 invocations to 1500 in 20, the total grows by 50 % but the cost per
      // invocation falls from 100 to 75, which gives -25 % and "faster".
      result.per_invocation_change_percent = ClockComparison::change_percent(
          base_work, clocks_.base_scale() * static_cast<long double>(*base_invocations), current_work,
          clocks_.current_scale() * static_cast<long double>(*current_invocations));
      decisive = result.per_invocation_change_percent;
    }
    result.status = status_of(decisive, current_work, threshold_);
    return result;
  }

 private:
  // extra_invocations holds only what exceeds one per sample, so the sample count is added back.
  // No entry means that no selected sample of the group carried a count.
  static std::optional<std::uint64_t> invocations(const DiffSide& side, const GroupSummary& group) {
    auto it = side.invocations.find(group.name);
    if (it == side.invocations.end()) return std::nullopt;
    return group.sample_count + it->second;
  }

  const DiffSide& base_;
  const DiffSide& current_;
  double threshold_;
  ClockComparison clocks_;
};

// The size of a group's change for the default order, in what was compared.
double change_size(const GroupComparison& group) {
  // All groups of one diff share a ClockComparison, so cycles and milliseconds are never mixed
  // within one sort.
  return group.change_cycles ? std::abs(static_cast<double>(*group.change_cycles)) : std::abs(group.change_ms);
}

void order_groups(std::vector<GroupComparison>& groups, const std::optional<SortBy>& sort_by) {
  if (!sort_by) {
    std::ranges::sort(groups, [](const GroupComparison& left, const GroupComparison& right) {
      const double left_size = change_size(left);
      const double right_size = change_size(right);
      if (left_size != right_size) return left_size > right_size;
      // Names break ties so that equal changes have a fixed order.
      return left.name < right.name;
    });
    return;
  }
  std::ranges::sort(groups, [&](const GroupComparison& left, const GroupComparison& right) {
    // Groups missing from the current side go last. Past this line both groups have a current
    // summary or neither does, and in the latter case both have a base.
    if (left.current.has_value() != right.current.has_value()) return left.current.has_value();
    if (left.current) return compare_groups(*left.current, *right.current, *sort_by);
    return compare_groups(*left.base, *right.base, *sort_by);
  });
}

}  // namespace

// The limit is lifted because a group cut from just one side would show up as added or removed.
// Both passes use the same query, so the sample counts and the extra invocations cover the same
// selection.
DiffSide diff_side(const ProfileReport& report, const Query& query) {
  Query unlimited = query;
  unlimited.limit.reset();
  unlimited.sample_limit = 0;
  DiffSide side;
  side.report = tarn_profile::query(report, unlimited);
  side.invocations = extra_invocations(report, unlimited);
  return side;
}

std::string_view status_name(DiffStatus status) {
  switch (status) {
    case DiffStatus::Slower: return "slower";
    case DiffStatus::Faster: return "faster";
    case DiffStatus::Same: return "same";
    case DiffStatus::Added: return "added";
    case DiffStatus::Removed: return "removed";
  }
  return "same";
}

ProfileDiff compare_sides(const DiffSide& base, const DiffSide& current, const DiffOptions& options) {
  const Comparer comparer(base, current, options.threshold_percent);
  ProfileDiff diff;
  diff.base = totals_of(base.report);
  diff.current = totals_of(current.report);
  // Two unknown clocks are equal but don't count as the same clock.
  diff.same_clock = diff.base.clock_hz == diff.current.clock_hz && diff.base.clock_hz != 0;
  diff.compared_in = comparer.clocks().measure();
  diff.threshold_percent = options.threshold_percent;
  const CycleChange span = comparer.clocks().change(diff.base.span_cycles, diff.current.span_cycles);
  diff.span_change_cycles = span.cycles;
  diff.span_change_ms = span.ms;
  diff.span_change_percent = span.percent;

  // The keys view the names held in current.report, which must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, const GroupSummary*> current_groups;
  for (const GroupSummary& group : current.report.groups) current_groups.emplace(group.name, &group);
  for (const GroupSummary& group : base.report.groups) {
    auto it = current_groups.find(group.name);
    const GroupSummary* match = nullptr;
    if (it != current_groups.end()) {
      match = it->second;
      // Matched groups are erased, so what remains in the map is what only the current side has.
      current_groups.erase(it);
    }
    diff.groups.push_back(comparer.compare(&group, match));
  }
  // Walks the report's groups rather than the map, whose order is unspecified.
  for (const GroupSummary& group : current.report.groups)
    if (current_groups.contains(group.name)) diff.groups.push_back(comparer.compare(nullptr, &group));

  order_groups(diff.groups, options.sort_by);
  // Collected before the limit is applied, so slower groups that are cut from the list are still
  // named here.
  for (const GroupComparison& group : diff.groups)
    if (group.status == DiffStatus::Slower) diff.slower_groups.push_back(group.name);
  // Must follow the sort, so that the limit keeps the groups that come first in the requested
  // order.
  if (options.limit && diff.groups.size() > *options.limit) diff.groups.resize(*options.limit);
  return diff;
}

}  // namespace tarn_profile
