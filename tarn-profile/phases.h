// Phase analysis: where each phase's time goes across the tiles, which tile
// holds the phase up, and what balancing its compute would save.
//
// The tiles run in phases: each computes, waits at a synchronisation until
// every tile has arrived, then exchanges. A phase lasts as long as its
// slowest tile and the others spend the difference waiting, so the cycles
// that matter are those of the tile with the most compute.
//
// The rules, figure by figure (other implementations, such as the viewer
// page, reproduce them exactly):
// - The samples are those `filter` selects, exactly as profile-query
//   selects them (the step's kind as stored decides --kind). A phase is an
//   (epoch, phase) pair of the selected samples' steps, as profile-query
//   --group-by phase groups them. Offsets are the query's normalised
//   offsets (cycle_origin of the whole report); a sample's end is its
//   offset plus its duration (modulo-2^32 counter difference, widened).
// - start_cycle: the smallest offset of the phase's samples; end_cycle: the
//   largest end; span_cycles = end_cycle - start_cycle.
// - Per physical tile with samples in the phase (a tile listed twice in the
//   report counts once, its samples together): the sums of its samples'
//   durations by kind. A compute step with a metadata entry named "active"
//   whose value is "false" counts as idle, as the viewer counts it.
// - tiles: those tiles; compute/sync/exchange/idle cycles: the sums over
//   them (u64).
// - max_compute_cycles: the largest per-tile compute; critical_tile: the
//   lowest physical tile that has it (also when no tile computes: then
//   every tile has the largest compute, 0).
// - mean_compute_cycles = compute_cycles / tiles, in double precision;
//   imbalance = max_compute_cycles / mean_compute_cycles (double), absent
//   when compute_cycles is 0; balance_saving_cycles = max_compute_cycles -
//   mean_compute_cycles (double; 0.0 without compute). The saving is an
//   estimate: it assumes the phase waits for its slowest compute, so that
//   spreading the compute evenly shortens the phase by the difference.
// - top_kernels: the critical tile's compute in the phase per kernel
//   (a step's kernel text; "(no kernel)" when empty), at most
//   `PhaseOptions::top_kernels` of them, most cycles first, equal cycles
//   by name (byte-wise, ascending).
// Summary:
// - the query's totals (tiles in the report, samples, matched samples, the
//   report's span over every sample, selected or not, and the span in ms);
// - phase_count, the four sums over all phases;
// - balance_saving_cycles: the phases' savings added in time order (below);
//   balance_saving_ms: that × 1000 / clock (0 when the clock is unknown);
//   saving_percent: that × 100 / the report's span (0 for an empty span);
// - largest_saving: the first phase in saving order, absent when no phase
//   has a saving above 0; phases_for_half_saving: the fewest phases, in saving order,
//   whose savings (added in that order) reach half of balance_saving_cycles
//   (0 when that is 0).
// Orders, each ending in (epoch, phase) ascending so that no two phases tie:
// time = start_cycle ascending; saving = balance_saving_cycles descending,
// then time; span = span_cycles descending, then time.
//
// The analysis walks the report once, tile by tile, on two threads for a
// large report (phase_walk.h); what it keeps is per phase, plus one tile's
// worth of per-phase sums at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "query.h"

namespace tarn_profile {

// A phase as profile-query --group-by phase names it: "phase P/E".
struct PhaseKey {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;

  bool operator==(const PhaseKey&) const = default;
  // By epoch, then phase: the order phases run in.
  auto operator<=>(const PhaseKey& other) const {
    if (epoch != other.epoch) return epoch <=> other.epoch;
    return phase <=> other.phase;
  }
};

struct KernelCycles {
  std::string name;
  std::uint64_t cycles = 0;

  bool operator==(const KernelCycles&) const = default;
};

struct PhaseFigures {
  PhaseKey key;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
  std::uint64_t span_cycles = 0;
  std::size_t tiles = 0;
  std::uint64_t compute_cycles = 0;
  std::uint64_t sync_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t idle_cycles = 0;
  std::uint64_t max_compute_cycles = 0;
  std::uint32_t critical_tile = 0;
  double mean_compute_cycles = 0.0;
  std::optional<double> imbalance;
  double balance_saving_cycles = 0.0;
  std::vector<KernelCycles> top_kernels;

  bool operator==(const PhaseFigures&) const = default;
};

struct PhaseSummary {
  ReportTotals totals;
  std::size_t phase_count = 0;
  std::uint64_t compute_cycles = 0;
  std::uint64_t sync_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t idle_cycles = 0;
  double balance_saving_cycles = 0.0;
  double balance_saving_ms = 0.0;
  double saving_percent = 0.0;
  std::optional<PhaseKey> largest_saving;
  std::size_t phases_for_half_saving = 0;
};

enum class PhaseOrder { Saving, Time, Span };

struct PhaseOptions {
  // How many of the critical tile's kernels each phase lists.
  std::size_t top_kernels = 3;
};

struct PhaseAnalysis {
  PhaseSummary summary;
  // Every phase, in time order.
  std::vector<PhaseFigures> phases;
};

// The analysis of the samples `filter` selects in `report` (borrowed for
// the call). Cannot fail.
PhaseAnalysis analyse_phases(const ProfileReport& report, const SampleFilter& filter, const PhaseOptions& options = {});

// Strict "comes before" of `order`.
bool phase_before(const PhaseFigures& left, const PhaseFigures& right, PhaseOrder order);

// Sorts `phases` into `order`.
void sort_phases(std::vector<PhaseFigures>& phases, PhaseOrder order);

// `cycles` (a saving, not a whole number) in milliseconds at `clock_hz`;
// 0.0 when the clock is unknown.
double fractional_cycles_to_ms(double cycles, std::uint64_t clock_hz);

// The analysis as a JSON document, {"summary": ..., "phases": [...]}, with
// the first `limit` phases of `phases` as given (all without a limit);
// pretty-printed with two-space indentation, no trailing newline.
std::string pretty_json(const PhaseSummary& summary, const std::vector<PhaseFigures>& phases,
                        std::optional<std::size_t> limit);

namespace detail {

// `analyse_phases` with the threshold for walking on two threads given, as
// `detail::query` takes it: 0 makes two walks take alternate tiles on the
// calling thread, which tests their merge deterministically.
PhaseAnalysis analyse_phases(const ProfileReport& report, const SampleFilter& filter, const PhaseOptions& options,
                             std::size_t samples_per_thread);

}  // namespace detail

}  // namespace tarn_profile
