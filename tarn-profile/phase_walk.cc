// PhaseWalk: folding the samples of whole physical tiles into per-phase
// sums, and merging walks. Its tests are phases_test.cc's (see
// phase_walk.h).
#include "phase_walk.h"

#include <algorithm>
#include <cstring>

namespace tarn_profile::detail {
namespace {

// The match is on exact text, and one such entry among the metadata is enough. A step without it,
// or with another spelling such as "False", stays active.
bool inactive(const ProfileStep& step) {
  return std::ranges::any_of(step.metadata,
                             [](const auto& entry) { return entry.name == "active" && entry.value == "false"; });
}

PhaseKind phase_kind(const ProfileStep& step) {
  switch (step.kind) {
    case tarn_package::ProfileStepKind::Compute: return inactive(step) ? PhaseKind::Idle : PhaseKind::Compute;
    case tarn_package::ProfileStepKind::Synchronization: return PhaseKind::Synchronization;
    case tarn_package::ProfileStepKind::Exchange: return PhaseKind::Exchange;
    case tarn_package::ProfileStepKind::Idle: return PhaseKind::Idle;
  }
  // Reached only for a stored kind outside the four enumerators, which then counts as idle.
  return PhaseKind::Idle;
}

constexpr std::size_t index_of(PhaseKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// `entries` must not be empty and must all belong to one physical tile, since the first one names
// the tile for all. A tile's entries have to come in a single call: a second call would count the
// tile again.
void PhaseWalk::walk(std::span<const std::size_t> entries) {
  // New table entries carry stamp 0, so raising the stamp first keeps them from passing for this
  // tile's.
  ++tile_stamp_;
  for (std::size_t entry : entries) walk_entry(report_.tiles[entry]);
  finish_tile(report_.tiles[entries.front()].physical_tile);
}

void PhaseWalk::walk_entry(const TileProfile& tile) {
  const auto facts_of = [&](const ProfileStep& step) {
    return StepInfo{.selected = filter_.selects_step(step), .kind = phase_kind(step)};
  };
  const auto sum_into_tile = [&](const CycleSample&, const ProfileStep& step, StepInfo& info, std::uint64_t offset,
                                 std::uint32_t length) {
    // Placing waits for a sample to arrive here, so a step without one creates no phase.
    if (info.phase == no_entry) place(info, step);
    const std::uint64_t end = offset + length;
    // The cell may still hold an earlier tile's sums, so the first sample replaces it. Its start
    // is set to the offset, because a start of 0 would win every later min.
    if (cell_stamps_[info.phase] != tile_stamp_) {
      cell_stamps_[info.phase] = tile_stamp_;
      cells_[info.phase] = Cell{.start = offset, .end = end};
      touched_phases_.push_back(info.phase);
    }
    // Taken after place(), which may grow `cells_` and move its elements.
    Cell& cell = cells_[info.phase];
    cell.cycles[index_of(info.kind)] += length;
    cell.start = std::min(cell.start, offset);
    cell.end = std::max(cell.end, end);
    if (info.kernel != no_entry) {
      if (kernel_stamps_[info.kernel] != tile_stamp_) {
        kernel_stamps_[info.kernel] = tile_stamp_;
        kernel_cycles_[info.kernel] = 0;
        touched_kernels_.push_back(info.kernel);
      }
      kernel_cycles_[info.kernel] += length;
    }
  };
  tiles_.walk(tile, facts_of, sum_into_tile);
}

void PhaseWalk::place(StepInfo& info, const ProfileStep& step) {
  info.phase = phase_index(PhaseKey{step.phase, step.epoch});
  if (info.kind != PhaseKind::Compute) return;
  // The phase index has a fixed width, so no two (phase, kernel) pairs share a key. The member
  // string is reused to keep its buffer from step to step.
  kernel_key_.assign(reinterpret_cast<const char*>(&info.phase), sizeof info.phase);
  kernel_key_ += step.kernel;
  auto [it, created] = kernel_index_.try_emplace(kernel_key_, static_cast<std::uint32_t>(kernel_phase_.size()));
  if (created) {
    kernel_phase_.push_back(info.phase);
    // The entry points at the step's own text, so the report must outlive the walk's results.
    kernel_name_.push_back(&step.kernel);
    kernel_cycles_.push_back(0);
    kernel_stamps_.push_back(0);
  }
  info.kernel = it->second;
}

std::uint32_t PhaseWalk::phase_index(PhaseKey key) {
  // Epoch 1, phase 2 packs to 2^32 + 2 = 4294967298; the halves cannot overlap.
  const std::uint64_t packed = (std::uint64_t{key.epoch} << 32) | key.phase;
  auto [it, created] = phase_index_.try_emplace(packed, static_cast<std::uint32_t>(phases.size()));
  if (created) {
    phases.push_back(PhaseState{.key = key});
    cells_.emplace_back();
    cell_stamps_.push_back(0);
    critical_stamps_.push_back(0);
  }
  return it->second;
}

void PhaseWalk::finish_tile(std::uint32_t physical_tile) {
  for (std::uint32_t index : touched_phases_) {
    const Cell& cell = cells_[index];
    PhaseState& phase = phases[index];
    const std::uint64_t compute = cell.cycles[index_of(PhaseKind::Compute)];
    // Must run before `tiles` is raised, as a count of 0 lets the first tile in even without
    // compute. After tile 3 with 200 cycles, tile 1 with 200 takes over and tile 5 with 200 does
    // not.
    if (phase.taken_over_by(compute, physical_tile)) {
      phase.max_compute = compute;
      phase.critical_tile = physical_tile;
      phase.kernels.clear();
      critical_stamps_[index] = tile_stamp_;
    }
    ++phase.tiles;
    for (std::size_t kind = 0; kind < cell.cycles.size(); ++kind) phase.cycles[kind] += cell.cycles[kind];
    phase.start = std::min(phase.start, cell.start);
    phase.end = std::max(phase.end, cell.end);
  }
  // A second pass, because the stamps set above tell which phases this tile now holds up.
  for (std::uint32_t kernel : touched_kernels_) {
    const std::uint32_t index = kernel_phase_[kernel];
    if (critical_stamps_[index] == tile_stamp_)
      phases[index].kernels.emplace_back(kernel_name_[kernel], kernel_cycles_[kernel]);
  }
  touched_phases_.clear();
  touched_kernels_.clear();
}

void PhaseWalk::absorb(PhaseWalk& other) {
  tiles_.counts.add(other.tiles_.counts);
  for (PhaseState& theirs : other.phases) {
    const std::uint32_t index = phase_index(theirs.key);  // may add a phase, so before taking a reference
    PhaseState& mine = phases[index];
    // Tested before the tile counts are added, so a phase new to this walk takes the other's
    // critical tile outright.
    if (mine.taken_over_by(theirs.max_compute, theirs.critical_tile)) {
      mine.max_compute = theirs.max_compute;
      mine.critical_tile = theirs.critical_tile;
      // The names point into the report's steps, not into `other`, so they stay valid after it is
      // gone.
      mine.kernels = std::move(theirs.kernels);
    }
    mine.tiles += theirs.tiles;
    for (std::size_t kind = 0; kind < mine.cycles.size(); ++kind) mine.cycles[kind] += theirs.cycles[kind];
    mine.start = std::min(mine.start, theirs.start);
    mine.end = std::max(mine.end, theirs.end);
  }
}

}  // namespace tarn_profile::detail
