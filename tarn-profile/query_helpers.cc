// The public helpers of the profile query: durations, the cycle origin,
// percentiles and interval unions, step kinds, the sample filter's tests,
// group keys, the group order and the listed form of a sample.
#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "query.h"
#include "query_internal.h"

namespace tarn_profile {
namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

// One shared object for the whole program, so the returned reference stays valid and two samples
// without a step give the same address.
const ProfileStep& empty_step() {
  static const ProfileStep step{};
  return step;
}

// Works whether a sample holds its step by value or through a pointer.
template <class T>
const ProfileStep& deref_step(const T& step) {
  // Decided at compile time: for a step held by value the dereferencing branch is discarded and
  // need not compile. Either way the result refers to existing storage, so for a step held by
  // value the sample must outlive the reference.
  if constexpr (requires { step == nullptr; }) {
    return step == nullptr ? empty_step() : *step;
  } else {
    return step;
  }
}

constexpr std::string_view no_kernel = "(no kernel)";
constexpr std::string_view missing_value = "(missing)";

// The value of the first metadata entry called `name`, if any.
const std::string* first_metadata(const ProfileStep& step, std::string_view name) {
  // With duplicate names the first entry wins here, whereas selects_step accepts a match in any of
  // them.
  for (const auto& entry : step.metadata)
    if (entry.name == name) return &entry.value;
  return nullptr;
}

std::string_view metadata_group_name(const ProfileStep& step, const Query& query) {
  const std::string* value = first_metadata(step, query.metadata_key ? std::string_view(*query.metadata_key) : "");
  // The view points into the step's metadata or at the constant, so it is valid only while the
  // step is. An entry whose value is empty still counts as present and does not become
  // "(missing)".
  return value ? std::string_view(*value) : missing_value;
}

// The union of intervals the caller lets us reorder.
std::uint64_t union_in_place(std::vector<Interval>& intervals) {
  if (intervals.empty()) return 0;
  // Ordering by start means each interval can only extend the current run or begin a new one. For
  // {20,30}, {0,10}, {5,25} the run grows from [0,10) to [0,25) to [0,30), giving 30.
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t total = 0;
  Interval run = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const Interval& next = intervals[i];
    // Touching intervals join as well: [0,10) and [10,20) make one run of 20.
    if (next.first <= run.second) {
      // The maximum matters for nested intervals: [5,8) after [0,10) must not shorten the run to
      // 8.
      run.second = std::max(run.second, next.second);
    } else {
      total += run.second - run.first;
      run = next;
    }
  }
  // The loop adds a run only when the next one starts, so the last run is still open here.
  return total + (run.second - run.first);
}

}  // namespace

namespace detail {

StepKind to_step_kind(tarn_package::ProfileStepKind kind) {
  switch (kind) {
    case tarn_package::ProfileStepKind::Exchange: return StepKind::Exchange;
    case tarn_package::ProfileStepKind::Compute: return StepKind::Compute;
    case tarn_package::ProfileStepKind::Synchronization: return StepKind::Synchronization;
    case tarn_package::ProfileStepKind::Idle: return StepKind::Idle;
  }
  // Reached only by a value outside the four enumerators, which then counts as idle.
  return StepKind::Idle;
}

void write_group_name(const Query& query, std::uint32_t physical_tile, const CycleSample& sample,
                      std::string& buffer) {
  const ProfileStep& step = step_of(sample);
  // The caller's buffer is overwritten, not appended to, so one string can serve many samples.
  buffer.clear();
  switch (query.group_by) {
    case GroupBy::Kind: buffer.append(kind_name(sample)); break;
    case GroupBy::Kernel: buffer.append(step.kernel.empty() ? no_kernel : std::string_view(step.kernel)); break;
    case GroupBy::Operation: buffer.append(step.operation); break;
    // The epoch is part of the name, so the same phase in two epochs forms two groups, although
    // the phase filter ignores the epoch.
    case GroupBy::Phase: fmt::format_to(std::back_inserter(buffer), "phase {}/{}", step.phase, step.epoch); break;
    case GroupBy::Tile: fmt::format_to(std::back_inserter(buffer), "tile {}", physical_tile); break;
    case GroupBy::Metadata: buffer.append(metadata_group_name(step, query)); break;
  }
}

// Needs count >= 1, since count - 1 would wrap at 0, and a percentage of at most 100 to stay in
// range. For 20 elements at 95 it gives 95 * 19 / 100 = 18, the 19th element.
std::uint64_t percentile_index(std::size_t count, std::uint32_t percentage) {
  return static_cast<std::uint64_t>(percentage) * (count - 1) / 100;
}

}  // namespace detail

const ProfileStep& step_of(const CycleSample& sample) { return deref_step(sample.step); }

std::uint32_t duration(const CycleSample& sample) {
  // Unsigned subtraction carries across a counter wrap: from 0xFFFFFFF0 to 0x10 is 0x20 cycles. An
  // end below the start always reads as a wrap, so 10 to 5 gives 0xFFFFFFFB.
  return static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
}

std::uint32_t cycle_origin(const ProfileReport& report) {
  bool have_reference = false;
  std::uint32_t reference = 0;
  std::int32_t smallest = 0;
  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    std::uint32_t first = tile.samples.front().start_cycle;
    if (!have_reference) {
      have_reference = true;
      reference = first;
      continue;
    }
    // Read as signed, a first sample shortly before a wrap counts as earlier: with reference
    // 0x100, 0xFFFFFF00 differs by -0x200. This orders tiles correctly while their first samples
    // lie less than 2^31 cycles from the reference.
    auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(first - reference));
    // The starting value 0 stands for the reference tile itself, so the origin is never later than
    // its first sample.
    smallest = std::min(smallest, difference);
  }
  // Adding the negative difference modulo 2^32 steps back across the wrap: 0x100 - 0x200 gives
  // 0xFFFFFF00.
  return static_cast<std::uint32_t>(reference + static_cast<std::uint32_t>(smallest));
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  // Converting before multiplying keeps a large cycle count from overflowing 64 bits.
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage) {
  if (sorted.empty()) return 0;
  return sorted[detail::percentile_index(sorted.size(), percentage)];
}

std::uint64_t union_length(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals) {
  // The sort needs a mutable list, and the caller's span is read-only.
  std::vector<Interval> copy(intervals.begin(), intervals.end());
  return union_in_place(copy);
}

StepKind kind_of(const CycleSample& sample) { return detail::to_step_kind(step_of(sample).kind); }

std::string_view kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange: return "exchange";
    case StepKind::Compute: return "compute";
    case StepKind::Synchronization: return "synchronization";
    case StepKind::Idle: return "idle";
  }
  return "idle";
}

std::string_view kind_name(const CycleSample& sample) { return kind_name(kind_of(sample)); }

bool SampleFilter::selects_step(const ProfileStep& step) const {
  if (kind && *kind != detail::to_step_kind(step.kind)) return false;
  if (kernel && *kernel != step.kernel) return false;
  if (operation_contains && step.operation.find(*operation_contains) == std::string::npos) return false;
  if (!phases.empty() && !phases.contains(step.phase)) return false;
  for (const auto& filter : metadata) {
    bool found = std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& entry) {
      // Name and value must match in the same entry, but different filters may be met by different
      // entries.
      return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
    });
    if (!found) return false;
  }
  return true;
}

bool matches_query(const SampleFilter& filter, std::uint32_t physical_tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t duration) {
  // The offset and duration are taken as given and not checked against the sample's own cycles, so
  // the caller must have derived them from it.
  return filter.selects_tile(physical_tile) && filter.selects_step(step_of(sample)) &&
         filter.selects_time(offset, duration);
}

GroupKey group_key(const Query& query, std::uint32_t physical_tile, const CycleSample& sample) {
  GroupKey key;
  // Sharing write_group_name keeps this name identical to the one written into a buffer.
  detail::write_group_name(query, physical_tile, sample, key.name);
  const ProfileStep& step = step_of(sample);
  switch (query.group_by) {
    case GroupBy::Phase:
      key.dimensions.emplace("phase", fmt::format("{}", step.phase));
      key.dimensions.emplace("epoch", fmt::format("{}", step.epoch));
      break;
    case GroupBy::Tile: key.dimensions.emplace("physicalTile", fmt::format("{}", physical_tile)); break;
    case GroupBy::Metadata:
      key.dimensions.emplace("metadataKey", query.metadata_key.value_or(""));
      // Taken from the finished name, so a sample lacking the entry shows "(missing)" here too.
      key.dimensions.emplace("metadataValue", key.name);
      break;
    // Kind, kernel and operation groups are described by their name alone.
    default: break;
  }
  return key;
}

bool compare_groups(const GroupSummary& left, const GroupSummary& right, SortBy sort_by) {
  // Returns -1 when the larger value is on the left; comparing instead of subtracting avoids
  // unsigned wraparound.
  auto descending = [](auto a, auto b) -> int { return a > b ? -1 : (a < b ? 1 : 0); };
  int order = 0;
  switch (sort_by) {
    case SortBy::PhaseCycles: order = descending(left.phase_cycles, right.phase_cycles); break;
    case SortBy::WorkCycles: order = descending(left.work_cycles, right.work_cycles); break;
    case SortBy::MaximumCycles: order = descending(left.maximum_cycles, right.maximum_cycles); break;
    case SortBy::Samples: order = descending(left.sample_count, right.sample_count); break;
    // Names ascend, while the numeric keys put the largest first.
    case SortBy::Name: {
      int c = left.name.compare(right.name);
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      break;
    }
  }
  if (order != 0) return order < 0;
  if (left.first_offset != right.first_offset) return left.first_offset < right.first_offset;
  // Groups equal in every key compare false both ways, as a strict ordering for sorting requires.
  return left.name < right.name;
}

SampleRecord sample_record(std::uint32_t physical_tile, std::uint64_t offset, std::uint32_t duration,
                           const CycleSample& sample) {
  const ProfileStep& step = step_of(sample);
  SampleRecord record;
  record.physical_tile = physical_tile;
  record.offset = offset;
  record.duration = duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = std::string(kind_name(sample));
  record.operation = step.operation;
  record.kernel = step.kernel;
  record.metadata.reserve(step.metadata.size());
  for (const auto& entry : step.metadata) record.metadata.push_back(MetadataEntry{entry.name, entry.value});
  return record;
}

SampleRecord sample_record(const ChosenSample& chosen) {
  // The sample pointer must be set and its report still alive, because the record's texts are
  // copied from it here.
  return sample_record(chosen.physical_tile, chosen.offset, chosen.duration, *chosen.sample);
}

}  // namespace tarn_profile
