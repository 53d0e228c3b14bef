// The profile query.
//
// One pass over the report: every sample gets its normalised offset and
// duration, the profile span is raised, and a selected sample is folded into
// the accumulator of its group, found through a hash map keyed by the group
// name. Only then are the per-group statistics computed and the (short)
// group list sorted.
//
// Three things keep the pass cheap on reports with millions of samples:
// - Samples share immutable steps (the reader interns equal ones), so every
//   per-step fact (the step filters, the group of the step, its phase, and
//   whether that phase is already counted) is worked out once per distinct
//   step and looked up by the step's address afterwards. Grouping by tile
//   works the group out once per tile instead.
// - A group keeps neither every duration nor every interval: durations are
//   counted by value and intervals merged as they come (accumulators.h),
//   which gives the exact percentiles and union lengths.
// - The longest samples are kept in a bounded heap instead of a list of all
//   candidates.
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "accumulators.h"
#include "query.h"
#include "step_table.h"

namespace tarn_profile {
namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

const ProfileStep& empty_step() {
  static const ProfileStep step{};
  return step;
}

// Works whether a sample holds its step by value or through a pointer.
template <class T>
const ProfileStep& deref_step(const T& step) {
  if constexpr (requires { step == nullptr; }) {
    return step == nullptr ? empty_step() : *step;
  } else {
    return step;
  }
}

StepKind to_step_kind(tarn_package::ProfileStepKind kind) {
  switch (kind) {
    case tarn_package::ProfileStepKind::Exchange: return StepKind::Exchange;
    case tarn_package::ProfileStepKind::Compute: return StepKind::Compute;
    case tarn_package::ProfileStepKind::Synchronization: return StepKind::Synchronization;
    case tarn_package::ProfileStepKind::Idle: return StepKind::Idle;
  }
  return StepKind::Idle;
}

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

// The value of the first metadata entry called `name`, if any.
const std::string* first_metadata(const ProfileStep& step, std::string_view name) {
  for (const auto& entry : step.metadata)
    if (entry.name == name) return &entry.value;
  return nullptr;
}

std::string_view metadata_group_name(const ProfileStep& step, const Query& query) {
  const std::string* value = first_metadata(step, query.metadata_key ? std::string_view(*query.metadata_key) : "");
  return value ? std::string_view(*value) : kMissing;
}

// Writes the group name of a selected sample into `buffer`.
void write_group_name(const Query& query, std::uint32_t physical_tile, const CycleSample& sample,
                      std::string& buffer) {
  const ProfileStep& step = step_of(sample);
  buffer.clear();
  switch (query.group_by) {
    case GroupBy::Kind: buffer.append(kind_name(sample)); break;
    case GroupBy::Kernel: buffer.append(step.kernel.empty() ? kNoKernel : std::string_view(step.kernel)); break;
    case GroupBy::Operation: buffer.append(step.operation); break;
    case GroupBy::Phase: fmt::format_to(std::back_inserter(buffer), "phase {}/{}", step.phase, step.epoch); break;
    case GroupBy::Tile: fmt::format_to(std::back_inserter(buffer), "tile {}", physical_tile); break;
    case GroupBy::Metadata: buffer.append(metadata_group_name(step, query)); break;
  }
}

// The filters that look at the step alone: kind, kernel, operation text,
// phase and metadata.
bool step_matches(const Query& query, const ProfileStep& step) {
  if (query.kind && *query.kind != to_step_kind(step.kind)) return false;
  if (query.kernel && *query.kernel != step.kernel) return false;
  if (query.operation_contains && step.operation.find(*query.operation_contains) == std::string::npos) return false;
  if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
  for (const auto& filter : query.metadata) {
    bool found = std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& entry) {
      return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
    });
    if (!found) return false;
  }
  return true;
}

// offset <= at_offset < offset + duration, the end saturating; true without
// an at_offset. A sample of duration 0 is never active.
bool active_at(const Query& query, std::uint64_t offset, std::uint32_t duration) {
  if (!query.at_offset) return true;
  const std::uint64_t at = *query.at_offset;
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - duration
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + duration;
  return offset <= at && at < end;
}

struct Accumulator {
  std::map<std::string, std::string> dimensions;
  detail::ValueCounts durations;
  detail::SpanUnion spans;
  detail::KeySet tiles;
  detail::KeySet phases;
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

// The union of intervals the caller lets us reorder.
std::uint64_t union_in_place(std::vector<Interval>& intervals) {
  if (intervals.empty()) return 0;
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t total = 0;
  Interval run = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const Interval& next = intervals[i];
    if (next.first <= run.second) {
      run.second = std::max(run.second, next.second);
    } else {
      total += run.second - run.first;
      run = next;
    }
  }
  return total + (run.second - run.first);
}

std::uint64_t percentile_index(std::size_t count, std::uint32_t percentage) {
  return static_cast<std::uint64_t>(percentage) * (count - 1) / 100;
}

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
  if (summary.sample_count != 0) {
    summary.maximum_cycles = durations.maximum();
    summary.p95_cycles = durations.at_rank(percentile_index(summary.sample_count, 95));
    summary.p50_cycles = durations.at_rank(percentile_index(summary.sample_count, 50));
  }
  summary.first_offset = accumulator.first_offset;
  summary.last_offset = accumulator.last_offset;
  return summary;
}

struct Candidate {
  std::uint32_t tile;
  std::uint64_t offset;
  std::uint32_t duration;
  // Walk order (tile entry, then sample index), the last tie-breaker.
  std::size_t entry;
  std::size_t index;
  const CycleSample* sample;
};

// Longer first, then lower tile, then lower offset, then walk order.
bool candidate_before(const Candidate& left, const Candidate& right) {
  if (left.duration != right.duration) return left.duration > right.duration;
  if (left.tile != right.tile) return left.tile < right.tile;
  if (left.offset != right.offset) return left.offset < right.offset;
  if (left.entry != right.entry) return left.entry < right.entry;
  return left.index < right.index;
}

// Keeps the first `limit` candidates in candidate order. The heap's top is
// the one that would be dropped next.
class LongestSamples {
 public:
  explicit LongestSamples(std::size_t limit) : limit_(limit) {}

  void offer(const Candidate& candidate) {
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), candidate_before);
    } else if (candidate_before(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), candidate_before);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), candidate_before);
    }
  }

  void absorb(const LongestSamples& other) {
    for (const Candidate& candidate : other.heap_) offer(candidate);
  }

  std::vector<Candidate> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), candidate_before);
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<Candidate> heap_;
};

}  // namespace

const ProfileStep& step_of(const CycleSample& sample) { return deref_step(sample.step); }

std::uint32_t duration(const CycleSample& sample) {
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
    auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(first - reference));
    smallest = std::min(smallest, difference);
  }
  return static_cast<std::uint32_t>(reference + static_cast<std::uint32_t>(smallest));
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percentage) {
  if (sorted.empty()) return 0;
  return sorted[percentile_index(sorted.size(), percentage)];
}

std::uint64_t union_length(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals) {
  std::vector<Interval> copy(intervals.begin(), intervals.end());
  return union_in_place(copy);
}

StepKind kind_of(const CycleSample& sample) { return to_step_kind(step_of(sample).kind); }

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

bool matches_query(const Query& query, std::uint32_t physical_tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t duration) {
  if (!query.tiles.empty() && !query.tiles.contains(physical_tile)) return false;
  return step_matches(query, step_of(sample)) && active_at(query, offset, duration);
}

GroupKey group_key(const Query& query, std::uint32_t physical_tile, const CycleSample& sample) {
  GroupKey key;
  write_group_name(query, physical_tile, sample, key.name);
  const ProfileStep& step = step_of(sample);
  switch (query.group_by) {
    case GroupBy::Phase:
      key.dimensions.emplace("phase", fmt::format("{}", step.phase));
      key.dimensions.emplace("epoch", fmt::format("{}", step.epoch));
      break;
    case GroupBy::Tile: key.dimensions.emplace("physicalTile", fmt::format("{}", physical_tile)); break;
    case GroupBy::Metadata:
      key.dimensions.emplace("metadataKey", query.metadata_key.value_or(""));
      key.dimensions.emplace("metadataValue", key.name);
      break;
    default: break;
  }
  return key;
}

bool compare_groups(const GroupSummary& left, const GroupSummary& right, SortBy sort_by) {
  auto descending = [](auto a, auto b) -> int { return a > b ? -1 : (a < b ? 1 : 0); };
  int order = 0;
  switch (sort_by) {
    case SortBy::PhaseCycles: order = descending(left.phase_cycles, right.phase_cycles); break;
    case SortBy::WorkCycles: order = descending(left.work_cycles, right.work_cycles); break;
    case SortBy::MaximumCycles: order = descending(left.maximum_cycles, right.maximum_cycles); break;
    case SortBy::Samples: order = descending(left.sample_count, right.sample_count); break;
    case SortBy::Name: {
      int c = left.name.compare(right.name);
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      break;
    }
  }
  if (order != 0) return order < 0;
  if (left.first_offset != right.first_offset) return left.first_offset < right.first_offset;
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

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// One walk over a share of the tiles, with its own groups, step facts and
// longest samples. Walks over different shares (on different threads) are
// merged afterwards; the result does not depend on how tiles were shared.
class QueryWalk {
 public:
  QueryWalk(const ProfileReport& report, const Query& query, std::uint32_t origin)
      : report_(report), query_(query), origin_(origin), longest_(query.sample_limit) {}

  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;

  void walk(std::size_t entry) {
    const TileProfile& tile = report_.tiles[entry];
    sample_count += tile.samples.size();
    const bool tile_selected = query_.tiles.empty() || query_.tiles.contains(tile.physical_tile);
    const bool by_tile = query_.group_by == GroupBy::Tile;
    std::size_t tile_group = none;
    steps_.restart();
    for (std::size_t index = 0; index < tile.samples.size(); ++index) {
      const CycleSample& sample = tile.samples[index];
      const std::uint32_t length = duration(sample);
      const std::uint64_t offset = normalised_offset(sample, origin_);
      const std::uint64_t end = offset + length;
      profile_span_cycles = std::max(profile_span_cycles, end);
      if (!tile_selected) continue;

      const ProfileStep& step = step_of(sample);
      StepInfo* info = &steps_.find_or_insert(&step, [&] {
        return StepInfo{.selected = step_matches(query_, step),
                        .phase_key = (static_cast<std::uint64_t>(step.phase) << 32) | step.epoch};
      });
      if (!info->selected || !active_at(query_, offset, length)) continue;
      ++matched_sample_count;

      std::size_t current;
      if (by_tile) {
        if (tile_group == none) tile_group = group_of(tile.physical_tile, sample, offset);
        current = tile_group;
      } else {
        if (info->group == none) info->group = group_of(tile.physical_tile, sample, offset);
        current = info->group;
      }
      Accumulator& group = accumulators_[current];
      group.durations.add(length);
      if (group.last_tile_entry != entry) {
        group.last_tile_entry = entry;
        group.tiles.insert(tile.physical_tile);
      }
      if (info->phase_counted != current) {
        info->phase_counted = current;
        group.add_phase(info->phase_key);
      }
      group.spans.add(static_cast<std::uint32_t>(offset), length);
      group.work_cycles += length;
      group.first_offset = std::min(group.first_offset, offset);
      group.last_offset = std::max(group.last_offset, end);
      if (query_.sample_limit != 0) longest_.offer(Candidate{tile.physical_tile, offset, length, entry, index, &sample});
    }
  }

  // Adds everything `other` gathered; `other` is spent.
  void absorb(QueryWalk& other) {
    sample_count += other.sample_count;
    matched_sample_count += other.matched_sample_count;
    profile_span_cycles = std::max(profile_span_cycles, other.profile_span_cycles);
    for (std::size_t i = 0; i < other.names_.size(); ++i) {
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

  QueryReport finish() {
    QueryReport result;
    result.clock_hz = report_.clock_hz;
    result.tile_count = report_.tiles.size();
    result.at_offset = query_.at_offset;
    result.sample_count = sample_count;
    result.matched_sample_count = matched_sample_count;
    result.profile_span_cycles = profile_span_cycles;
    result.profile_span_ms = cycles_to_ms(profile_span_cycles, report_.clock_hz);
    result.groups.reserve(accumulators_.size());
    for (std::size_t i = 0; i < accumulators_.size(); ++i) {
      result.groups.push_back(summarise(std::move(names_[i]), accumulators_[i], report_.clock_hz));
      accumulators_[i] = Accumulator{};  // release the group's lists as soon as they are summarised
    }
    std::stable_sort(result.groups.begin(), result.groups.end(),
                     [&](const GroupSummary& a, const GroupSummary& b) { return compare_groups(a, b, query_.sort_by); });
    if (query_.limit && result.groups.size() > *query_.limit) result.groups.resize(*query_.limit);
    for (const Candidate& candidate : longest_.take_sorted())
      result.samples.push_back(sample_record(candidate.tile, candidate.offset, candidate.duration, *candidate.sample));
    return result;
  }

 private:
  // What is known about each distinct step.
  struct StepInfo {
    bool selected = false;            // passes the filters that depend on the step alone
    std::size_t group = none;         // its group, once a sample of it was selected (not by tile)
    std::size_t phase_counted = none; // the group its (phase, epoch) was last counted in
    std::uint64_t phase_key = 0;      // (phase, epoch), kept here so the step itself is not read again
  };

  std::size_t group_of(std::uint32_t physical_tile, const CycleSample& sample, std::uint64_t offset) {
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

  const ProfileReport& report_;
  const Query& query_;
  std::uint32_t origin_;
  std::unordered_map<std::string, std::size_t> index_;  // group name -> accumulator
  std::vector<std::string> names_;
  std::vector<Accumulator> accumulators_;
  std::string name_;
  detail::StepTable<StepInfo> steps_;
  LongestSamples longest_;
};

// Tiles handed out in chunks to whichever walk asks next.
struct TileQueue {
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
  std::size_t chunk = 1;

  template <class Walk>
  void drain(Walk& walk) {
    for (;;) {
      std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= count) return;
      for (std::size_t entry = first; entry < std::min(first + chunk, count); ++entry) walk.walk(entry);
    }
  }
};

}  // namespace

QueryReport query(const ProfileReport& report, const Query& query) {
  return detail::query(report, query, detail::samples_worth_a_thread);
}

namespace detail {

QueryReport query(const ProfileReport& report, const Query& query, std::size_t samples_per_thread) {
  const std::uint32_t origin = cycle_origin(report);
  std::size_t total = 0;
  for (const TileProfile& tile : report.tiles) total += tile.samples.size();

  QueryWalk mine(report, query, origin);
  if (samples_per_thread == 0) {
    // Two walks taking alternate tiles on this thread: the merge, made
    // deterministic for tests.
    QueryWalk other(report, query, origin);
    for (std::size_t entry = 0; entry < report.tiles.size(); ++entry) (entry % 2 ? other : mine).walk(entry);
    mine.absorb(other);
    return mine.finish();
  }
  TileQueue queue;
  queue.count = report.tiles.size();
  queue.chunk = std::max<std::size_t>(1, queue.count / 64);
  if (total < 2 * samples_per_thread || std::thread::hardware_concurrency() < 2) {
    queue.drain(mine);
    return mine.finish();
  }
  // A second walk on another thread takes tiles from the same queue.
  QueryWalk other(report, query, origin);
  std::exception_ptr failure;
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        queue.drain(other);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: this walk takes every tile.
  }
  queue.drain(mine);
  if (helper.joinable()) helper.join();
  if (failure) std::rethrow_exception(failure);
  mine.absorb(other);
  return mine.finish();
}

}  // namespace detail

}  // namespace tarn_profile
