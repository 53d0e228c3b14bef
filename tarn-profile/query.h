// Profile queries: selecting, grouping and summarising the cycle samples of
// a profile report, and the exchange-activity totals of a report.
//
// Every tile counts cycles on its own 32-bit counter. A query first puts all
// samples on one time axis (the "normalised offset", measured from the cycle
// origin of the report), then selects samples, folds them into one
// accumulator per group and turns each accumulator into a GroupSummary.
// Counter differences are taken modulo 2^32; offsets, ends and sums are
// 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn_package.h"

namespace tarn_profile {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::TileProfile;

// The step kind of queries; maps one to one onto ProfileStepKind.
enum class StepKind { Exchange, Compute, Synchronization, Idle };
enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const MetadataFilter&) const = default;
};

// A span of normalised cycle offsets, [from, to). A sample lies in it when
// it overlaps it, and is then kept whole; a sample of duration 0 when its
// offset is inside.
struct CycleWindow {
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();

  bool operator==(const CycleWindow&) const = default;

  bool overlaps(std::uint64_t offset, std::uint64_t end) const {
    return offset < to && (end > from || (end == offset && offset >= from));
  }
};

// Which samples to look at: the one type every command that filters shares
// (queries, comparisons, exports). A default-constructed filter selects
// every sample; each field that is set narrows the selection, and a sample
// must pass all of them.
//
// Adding a filter is adding its field here and its test to the part of
// matches_query that sees what it looks at (query_helpers.cc).
// selects_everything compares with the default, so it follows by itself;
// the table test beside query_helpers.cc names every field, so it does not
// compile until the new one has its row.
struct SampleFilter {
  std::optional<StepKind> kind;
  // The step's kernel equals this exactly.
  std::optional<std::string> kernel;
  // The step's operation contains this (case-sensitive substring).
  std::optional<std::string> operation_contains;
  // Physical tiles; empty means all.
  std::set<std::uint32_t> tiles;
  // Step phases (the epoch is not considered); empty means all.
  std::set<std::uint32_t> phases;
  // Every filter must match one of the step's metadata entries.
  std::vector<MetadataFilter> metadata;
  // The sample is active at this normalised cycle offset.
  std::optional<std::uint64_t> at_offset;
  // The sample overlaps this span of normalised cycle offsets.
  std::optional<CycleWindow> window;

  bool operator==(const SampleFilter&) const = default;

  // No field is set: every sample passes, so a walk may skip matching.
  bool selects_everything() const { return *this == SampleFilter{}; }

  // The parts of matches_query, for walks that decide them at different
  // times (per tile, once per distinct step, per sample). The two that
  // walks ask about often are inline.
  bool selects_tile(std::uint32_t physical_tile) const { return tiles.empty() || tiles.contains(physical_tile); }
  // kind, kernel, operation_contains, phases and metadata.
  bool selects_step(const ProfileStep& step) const;
  // at_offset and window: offset <= at_offset < offset + duration, the end
  // saturating (a sample of duration 0 is never active), and the sample
  // overlaps the window.
  bool selects_time(std::uint64_t offset, std::uint32_t duration) const {
    if (!at_offset && !window) return true;
    const std::uint64_t end =
        offset > std::numeric_limits<std::uint64_t>::max() - duration ? std::numeric_limits<std::uint64_t>::max()
                                                                       : offset + duration;
    if (at_offset && !(offset <= *at_offset && *at_offset < end)) return false;
    return !window || window->overlaps(offset, end);
  }
};

// True when the sample (of tile `physical_tile`, at normalised `offset`,
// lasting `duration` cycles) passes every filter. A Query is a filter, so
// it can be given as it is.
bool matches_query(const SampleFilter& filter, std::uint32_t physical_tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t duration);

// The filters (the base), how to group and order what they select. A
// default-constructed Query is the default query: group by kernel, order by
// phase cycles, select all.
//
// The filters are a base rather than a member so that a query reads as it
// always has (`query.kind`, `query.tiles`) and goes as it is wherever only
// the filters matter (matches_query, the exports, a comparison's sides).
// The price: designated initialisers cannot name a base's fields, so a
// query built with both kinds of field sets the filters after the braces.
struct Query : SampleFilter {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  // The metadata name that GroupBy::Metadata groups by.
  std::optional<std::string> metadata_key;
  std::optional<std::size_t> limit;
  std::size_t sample_limit = 0;
};

struct MetadataEntry {
  std::string name;
  std::string value;

  bool operator==(const MetadataEntry&) const = default;
};

struct GroupSummary {
  std::string name;
  std::map<std::string, std::string> dimensions;
  std::size_t sample_count = 0;
  std::size_t tile_count = 0;
  std::size_t phase_count = 0;
  std::uint64_t phase_cycles = 0;
  double phase_ms = 0.0;
  std::uint64_t work_cycles = 0;
  double average_active_tiles = 0.0;
  double mean_cycles = 0.0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
};

struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;
};

struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset;
  std::vector<GroupSummary> groups;
  std::vector<SampleRecord> samples;
};

// One of the longest selected samples as a query chose it: where it lies,
// and the sample itself in the report the query read (borrowed: the report
// must outlive it). 24 bytes, so that a query asked for millions of samples
// keeps only this much per sample.
struct ChosenSample {
  const CycleSample* sample = nullptr;
  std::uint32_t physical_tile = 0;
  std::uint32_t duration = 0;
  // The normalised offset, which is below 2^32 by its definition.
  std::uint32_t offset = 0;
  // The tile's index in the report (a report's lists hold fewer than 2^32
  // tiles): with the sample's address, as samples of a tile lie in order,
  // the walk order that decides the last ties.
  std::uint32_t tile_entry = 0;
};

// A query's result with the longest samples left where they are: `report`
// is the QueryReport with `samples` empty, and `chosen` lists those samples
// in order, by reference. Output written from it a sample at a time (the
// listing writers of json.h and of profile-query) never holds a copy of
// every sample; `query` turns the list into SampleRecords.
struct StreamedQuery {
  QueryReport report;
  std::vector<ChosenSample> chosen;
};

struct ExchangeActivitySummary {
  std::size_t exchange_samples = 0;
  std::size_t described_samples = 0;
  std::size_t send_intervals = 0;
  std::size_t receive_intervals = 0;
  std::uint64_t estimated_send_work_cycles = 0;
  std::uint64_t estimated_receive_work_cycles = 0;
  std::uint64_t estimated_idle_work_cycles = 0;
  std::uint64_t measured_phase_cycles = 0;
  std::uint64_t scheduled_event_cycles = 0;
  std::uint64_t arrival_wait_cycles = 0;
  std::uint64_t phase_boundary_cycles = 0;

  bool operator==(const ExchangeActivitySummary&) const = default;
};

// A group's name and the dimension values that describe it.
struct GroupKey {
  std::string name;
  std::map<std::string, std::string> dimensions;
};

// Runs `query` over `report` (borrowed read-only for the call). Walks the
// samples once; only the final group list is sorted.
QueryReport query(const ProfileReport& report, const Query& query);

// The same, with the longest samples chosen but not copied (StreamedQuery);
// `report` stays borrowed for as long as the result is used.
StreamedQuery query_for_streaming(const ProfileReport& report, const Query& query);

// Whole-report totals of the exchange steps.
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report);

// The sample's length: end minus start modulo 2^32.
std::uint32_t duration(const CycleSample& sample);

// The counter value that normalised offsets are measured from: the earliest
// first sample over all tiles, where "earlier" is decided by the signed
// 32-bit difference to the first tile's first sample (so a tile whose
// counter wrapped is still ordered correctly). 0 for a report without
// samples.
std::uint32_t cycle_origin(const ProfileReport& report);

// (start - origin) modulo 2^32, widened.
inline std::uint64_t normalised_offset(const CycleSample& sample, std::uint32_t origin) {
  return static_cast<std::uint32_t>(sample.start_cycle - origin);
}

// cycles × 1000 / clock_hz in double precision; 0.0 when clock_hz is 0.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);

// The element at index ⌊percentage × (count − 1) / 100⌋ of an ascending list;
// 0 for an empty list. No interpolation.
std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage);

// Length of the union of half-open [start, end) intervals.
std::uint64_t union_length(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals);

StepKind kind_of(const CycleSample& sample);
// "exchange", "compute", "synchronization" or "idle".
std::string_view kind_name(StepKind kind);
std::string_view kind_name(const CycleSample& sample);

// The step of a sample. A sample without a step reads as an empty one.
const ProfileStep& step_of(const CycleSample& sample);

// The group a selected sample belongs to under `query.group_by`.
GroupKey group_key(const Query& query, std::uint32_t physical_tile, const CycleSample& sample);

// Strict "comes before" of the group order: the sort key of `sort_by`, then
// earlier first_offset, then name (byte-wise).
bool compare_groups(const GroupSummary& left, const GroupSummary& right, SortBy sort_by);

namespace detail {

// `query` and `query_for_streaming` with the threshold for walking on two
// threads given, so tests can take that path with small reports; 0 makes
// two walks take alternate tiles on the calling thread, which tests their
// merge deterministically.
StreamedQuery query_for_streaming(const ProfileReport& report, const Query& query, std::size_t samples_per_thread);
QueryReport query(const ProfileReport& report, const Query& query, std::size_t samples_per_thread);

}  // namespace detail

// The listed form of one sample.
SampleRecord sample_record(std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t duration,
                           const CycleSample& sample);
SampleRecord sample_record(const ChosenSample& chosen);

}  // namespace tarn_profile
