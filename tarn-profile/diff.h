// Comparing two profile reports group by group: what changed between a
// base run and a new one.
//
// Each report is first summarised on its own (`diff_side`: the query's
// groups, unlimited, plus the invocation counts of its compute kernels), so
// the two summaries can be computed concurrently; `compare_sides` then pairs
// the groups by name and decides for each whether it got slower, faster,
// stayed the same (within the threshold), was added or removed.
//
// The measure compared is a group's work cycles. When both reports carry
// "invocations" metadata for a group, the cycles per invocation are compared
// instead, so a run that calls a kernel twice as often is not twice as slow.
// When the reports' clock rates differ, work is compared in time (cycles
// divided by each report's own clock rate) and the change is only known in
// milliseconds. A clock rate of 0 is unknown: a report without one has no
// time to compare, so when either clock is unknown the cycles are compared
// as they are, and the changes in time are 0.
//
// No figure is infinite or not a number: a change against a base of no
// work has no percentage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock_comparison.h"
#include "json.h"
#include "query.h"

namespace tarn_profile {

// One report, summarised for comparison.
struct DiffSide {
  // The query's result with every group (no limit) and no sample list.
  QueryReport report;
  // Per group name, the invocations of its selected samples, for the groups
  // with at least one compute sample of a named kernel whose step carries
  // "invocations" metadata. Every other selected sample of such a group
  // counts as one invocation, as in the calibration database.
  std::unordered_map<std::string, std::uint64_t> invocations;
};

// Runs `query` on `report` without its group limit or sample list and
// counts invocations. Reads `report` only; safe to run on two reports at
// once.
DiffSide diff_side(const ProfileReport& report, const Query& query);

enum class DiffStatus { Slower, Faster, Same, Added, Removed };

// "slower", "faster", "same", "added", "removed".
std::string_view status_name(DiffStatus status);

struct DiffOptions {
  // A change of at most this many per cent either way counts as the same.
  double threshold_percent = 2.0;
  // Group order: by the new side's summary under this key (removed groups
  // last, by their base summary); without it, by the absolute change of
  // work, largest first.
  std::optional<SortBy> sort_by;
  // Keep at most this many groups; the counts below still cover them all.
  std::optional<std::size_t> limit;
};

// The figures of one report that the comparison's first line shows: those
// a query report opens with (json.h).
using DiffTotals = ReportTotals;

struct GroupComparison {
  std::string name;
  DiffStatus status = DiffStatus::Same;
  // Absent on the side where the group has no samples.
  std::optional<GroupSummary> base;
  std::optional<GroupSummary> current;  // the new report's
  // New minus base work cycles; absent when compared in time.
  std::optional<std::int64_t> change_cycles;
  // New minus base work time; 0 when a clock is unknown.
  double change_ms = 0.0;
  // Change of work (time when compared in time) relative to the base, in
  // per cent; absent when the base has no work.
  std::optional<double> change_percent;
  // Set when both sides carry invocations for this group.
  std::optional<std::uint64_t> base_invocations;
  std::optional<std::uint64_t> new_invocations;
  std::optional<double> base_cycles_per_invocation;
  std::optional<double> new_cycles_per_invocation;
  // Change of work per invocation (per unit of time when compared in
  // time), in per cent; the status is decided on it when set.
  std::optional<double> per_invocation_change_percent;
};

struct ProfileDiff {
  DiffTotals base;
  DiffTotals current;  // the new report's
  // True when both reports carry the same known clock rate.
  bool same_clock = true;
  // Time when both clock rates are known and differ, otherwise cycles.
  DiffMeasure compared_in = DiffMeasure::Cycles;
  std::optional<std::int64_t> span_change_cycles;  // absent when compared in time
  double span_change_ms = 0.0;                     // 0 when a clock is unknown
  std::optional<double> span_change_percent;  // absent when the base span is 0
  double threshold_percent = 0.0;
  // Ordered and limited as the options say.
  std::vector<GroupComparison> groups;
  // Every group slower than the threshold, limit or not, in group order.
  std::vector<std::string> slower_groups;
};

// Pairs the groups of `base` and `current` (the new report's side) by name
// and compares them.
ProfileDiff compare_sides(const DiffSide& base, const DiffSide& current, const DiffOptions& options);

// The comparison as a JSON document, pretty-printed with two-space
// indentation, no trailing newline; the key order is the one
// docs/commands.md gives.
std::string pretty_json(const ProfileDiff& diff);

}  // namespace tarn_profile
