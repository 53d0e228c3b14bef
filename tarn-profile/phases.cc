// The phase analysis: the report's entries grouped by physical tile, walked
// once (phase_walk.h) on two threads for a large report, each walk taking
// whole tiles, merged; then every phase's figures and the summary, by the
// rules in phases.h.
#include "phases.h"

#include <algorithm>
#include <numeric>

#include "parallel_tiles.h"
#include "phase_walk.h"

namespace tarn_profile {
namespace {

using detail::PhaseKind;
using detail::PhaseState;

constexpr std::string_view no_kernel = "(no kernel)";

// The report's entries ordered by physical tile (then report order), and
// where each tile's run of entries starts; the last element is the end.
struct TileRuns {
  // For report entries on physical tiles 5, 2, 5, `entries` is 1, 0, 2 and `starts` is 0, 1, 3:
  // tile 2 has the run {1} and tile 5 the run {0, 2}.
  std::vector<std::size_t> entries;
  std::vector<std::size_t> starts;

  // Relies on the closing element that tile_runs() adds; on an empty `starts` the subtraction
  // would wrap.
  std::size_t count() const { return starts.size() - 1; }
  // `index` must be below count(). The result is a view into `entries`, so it lasts no longer than
  // this object.
  std::span<const std::size_t> run(std::size_t index) const {
    return std::span(entries).subspan(starts[index], starts[index + 1] - starts[index]);
  }
};

TileRuns tile_runs(const ProfileReport& report) {
  TileRuns runs;
  runs.entries.resize(report.tiles.size());
  std::iota(runs.entries.begin(), runs.entries.end(), std::size_t{0});
  // Sorting indices leaves the borrowed report untouched, and stability keeps a tile's entries in
  // report order.
  std::ranges::stable_sort(runs.entries, {}, [&](std::size_t entry) { return report.tiles[entry].physical_tile; });
  for (std::size_t i = 0; i < runs.entries.size(); ++i)
    if (i == 0 || report.tiles[runs.entries[i]].physical_tile != report.tiles[runs.entries[i - 1]].physical_tile)
      runs.starts.push_back(i);
  // Added for an empty report too, which gives `starts` = {0} and a count of 0.
  runs.starts.push_back(runs.entries.size());
  return runs;
}

std::size_t index_of(PhaseKind kind) { return static_cast<std::size_t>(kind); }

std::vector<KernelCycles> top_kernels(const PhaseState& phase, std::size_t count) {
  std::vector<KernelCycles> kernels;
  kernels.reserve(phase.kernels.size());
  for (const auto& [name, cycles] : phase.kernels)
    kernels.push_back({name->empty() ? std::string(no_kernel) : *name, cycles});
  // The walk lists kernels in no fixed order, so equal cycles need the name to give the same list
  // each time.
  std::ranges::sort(kernels, [](const KernelCycles& a, const KernelCycles& b) {
    return a.cycles != b.cycles ? a.cycles > b.cycles : a.name < b.name;
  });
  // Cut after sorting, so the kernels dropped are the smallest; a count of 0 leaves an empty list.
  if (kernels.size() > count) kernels.resize(count);
  return kernels;
}

// Expects a phase that at least one finished tile has touched; before that, `start` still holds
// its maximum and the span would wrap.
PhaseFigures figures_of(const PhaseState& phase, const PhaseOptions& options) {
  PhaseFigures figures{
      .key = phase.key,
      .start_cycle = phase.start,
      .end_cycle = phase.end,
      .span_cycles = phase.end - phase.start,
      .tiles = phase.tiles,
      .compute_cycles = phase.cycles[index_of(PhaseKind::Compute)],
      .sync_cycles = phase.cycles[index_of(PhaseKind::Synchronization)],
      .exchange_cycles = phase.cycles[index_of(PhaseKind::Exchange)],
      .idle_cycles = phase.cycles[index_of(PhaseKind::Idle)],
      .max_compute_cycles = phase.max_compute,
      .critical_tile = phase.critical_tile,
  };
  // Compute above 0 implies at least one tile and a mean above 0, so neither division is by zero.
  // Tiles with 100 and 300 cycles give a mean of 200, an imbalance of 1.5 and a saving of 100.
  // Without compute the defaults stand: no imbalance, no saving, no kernels.
  if (figures.compute_cycles != 0) {
    figures.mean_compute_cycles =
        static_cast<double>(figures.compute_cycles) / static_cast<double>(figures.tiles);
    figures.imbalance = static_cast<double>(figures.max_compute_cycles) / figures.mean_compute_cycles;
    figures.balance_saving_cycles = static_cast<double>(figures.max_compute_cycles) - figures.mean_compute_cycles;
    figures.top_kernels = top_kernels(phase, options.top_kernels);
  }
  return figures;
}

// The summary of `phases`, which are in time order.
PhaseSummary summarise(const detail::PhaseWalk& walk, const ProfileReport& report,
                       const std::vector<PhaseFigures>& phases) {
  PhaseSummary summary;
  // `tile_count` counts report entries, so a tile listed twice is two here but one in a phase's
  // `tiles`.
  summary.totals = {.clock_hz = report.clock_hz,
                    .tile_count = report.tiles.size(),
                    .sample_count = walk.counts().sample_count,
                    .matched_sample_count = walk.counts().matched_sample_count,
                    .span_cycles = walk.counts().profile_span_cycles,
                    .span_ms = cycles_to_ms(walk.counts().profile_span_cycles, report.clock_hz)};
  summary.phase_count = phases.size();
  // Adding doubles in another order can change the last bits, so the sum depends on `phases` being
  // in time order.
  for (const PhaseFigures& phase : phases) {
    summary.compute_cycles += phase.compute_cycles;
    summary.sync_cycles += phase.sync_cycles;
    summary.exchange_cycles += phase.exchange_cycles;
    summary.idle_cycles += phase.idle_cycles;
    summary.balance_saving_cycles += phase.balance_saving_cycles;
  }
  summary.balance_saving_ms = fractional_cycles_to_ms(summary.balance_saving_cycles, report.clock_hz);
  if (summary.totals.span_cycles != 0)
    summary.saving_percent =
        summary.balance_saving_cycles * 100.0 / static_cast<double>(summary.totals.span_cycles);

  // Pointers give a second order without copying the figures or disturbing the caller's time
  // order.
  std::vector<const PhaseFigures*> by_saving;
  for (const PhaseFigures& phase : phases) by_saving.push_back(&phase);
  std::ranges::sort(by_saving, [](const PhaseFigures* a, const PhaseFigures* b) {
    return phase_before(*a, *b, PhaseOrder::Saving);
  });
  // The front has the largest saving, so if it is not above 0, none is.
  if (!by_saving.empty() && by_saving.front()->balance_saving_cycles > 0)
    summary.largest_saving = by_saving.front()->key;
  // Taking the largest savings first gives the fewest phases. Savings of 40, 35 and 25 have a half
  // of 50: 40 falls short, 75 reaches it, so the count is 2.
  if (summary.balance_saving_cycles > 0) {
    const double half = summary.balance_saving_cycles / 2;
    double reached = 0;
    for (const PhaseFigures* phase : by_saving) {
      reached += phase->balance_saving_cycles;
      ++summary.phases_for_half_saving;
      if (reached >= half) break;
    }
  }
  return summary;
}

}  // namespace

PhaseAnalysis analyse_phases(const ProfileReport& report, const SampleFilter& filter, const PhaseOptions& options) {
  return detail::analyse_phases(report, filter, options, tarn_support::samples_worth_a_thread);
}

bool phase_before(const PhaseFigures& left, const PhaseFigures& right, PhaseOrder order) {
  switch (order) {
    case PhaseOrder::Saving:
      if (left.balance_saving_cycles != right.balance_saving_cycles)
        return left.balance_saving_cycles > right.balance_saving_cycles;
      break;
    case PhaseOrder::Span:
      if (left.span_cycles != right.span_cycles) return left.span_cycles > right.span_cycles;
      break;
    case PhaseOrder::Time: break;
  }
  // Reached on equal savings or spans, and directly for time order. The key settles equal starts,
  // so the unstable sorts that use this still give one fixed order.
  if (left.start_cycle != right.start_cycle) return left.start_cycle < right.start_cycle;
  return left.key < right.key;
}

void sort_phases(std::vector<PhaseFigures>& phases, PhaseOrder order) {
  std::ranges::sort(phases, [order](const PhaseFigures& a, const PhaseFigures& b) { return phase_before(a, b, order); });
}

// At 1 GHz, 100 cycles are 100 × 1000 / 10^9 = 0.0001 ms.
double fractional_cycles_to_ms(double cycles, std::uint64_t clock_hz) {
  return clock_hz == 0 ? 0.0 : cycles * 1000.0 / static_cast<double>(clock_hz);
}

namespace detail {

PhaseAnalysis analyse_phases(const ProfileReport& report, const SampleFilter& filter, const PhaseOptions& options,
                             std::size_t samples_per_thread) {
  // Both walks share one origin; otherwise their starts and ends could not be merged by min and
  // max.
  const std::uint32_t origin = cycle_origin(report);
  const TileRuns runs = tile_runs(report);
  PhaseWalk mine(report, filter, origin);
  PhaseWalk other(report, filter, origin);
  if (samples_per_thread == 0) {
    // Two walks taking alternate tiles on this thread: the merge, made
    // deterministic for tests.
    for (std::size_t run = 0; run < runs.count(); ++run) (run % 2 ? other : mine).walk(runs.run(run));
    // The runs went to the walks by turns, so no physical tile is in both and adding the tile
    // counts is right.
    mine.absorb(other);
  } else {
    const bool two_threads = tarn_support::worth_two_threads(report.sample_count(), samples_per_thread);
    // A run is handed over whole, and each worker writes to its own walk, so the tables need no
    // lock.
    tarn_support::for_each_tile(runs.count(), two_threads, [&](unsigned worker, std::size_t run) {
      (worker == 0 ? mine : other).walk(runs.run(run));
      return true;
    });
    if (two_threads) mine.absorb(other);
  }

  PhaseAnalysis analysis;
  analysis.phases.reserve(mine.phases.size());
  // Figures are worked out after the merge, since means, imbalances and critical tiles of a part
  // of the tiles could not be combined afterwards.
  for (const PhaseState& phase : mine.phases) analysis.phases.push_back(figures_of(phase, options));
  // The walks leave phases in the order they met them, so this must come before summarise(), which
  // relies on time order.
  sort_phases(analysis.phases, PhaseOrder::Time);
  analysis.summary = summarise(mine, report, analysis.phases);
  return analysis;
}

}  // namespace detail

}  // namespace tarn_profile
