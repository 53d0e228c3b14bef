// The phase analysis: reports built so that each figure is known by
// construction (balanced tiles, one straggler, a phase without compute, a
// phase on some tiles only, ties, inactive compute, wrapped counters,
// filters), the summary, the orders, and a randomised comparison with a
// literal reading of the rules that also covers the walk (phase_walk.cc)
// and its merge.
#include "phases.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;

// One piece of a tile's timeline: a step and how long it lasts.
struct Piece {
  StepSpec step;
  std::uint32_t cycles;
};

// A tile running `pieces` back to back from `start`.
TileProfile timeline(std::uint32_t physical_tile, std::uint32_t start, const std::vector<Piece>& pieces) {
  std::vector<CycleSample> samples;
  std::uint32_t at = start;
  for (const Piece& piece : pieces) {
    samples.push_back(sample(piece.step, at, at + piece.cycles));
    // The sum wraps modulo 2^32: a piece of 0x180 cycles from 0xFFFFFF00 ends at 0x80, and the
    // next one starts there.
    at += piece.cycles;
  }
  return tile(physical_tile, std::move(samples));
}

// The epoch is left at its default, which phase_of() also assumes with its epoch of 0.
StepSpec compute(std::uint32_t phase, std::string kernel = "k") {
  return {.kind = Kind::Compute, .kernel = std::move(kernel), .phase = phase};
}
StepSpec sync(std::uint32_t phase) { return {.kind = Kind::Synchronization, .kernel = "", .phase = phase}; }
StepSpec exchange(std::uint32_t phase) { return {.kind = Kind::Exchange, .kernel = "", .phase = phase}; }

// Every tile computes `compute[tile]` cycles in phase 1, then waits until
// cycle 1000 (its synchronisation), then exchanges for 100 cycles, so all
// tiles leave the exchange together at 1100; phase 2 is the same with 50
// cycles of compute everywhere.
ProfileReport lockstep(const std::vector<std::uint32_t>& compute_cycles) {
  // No entry may exceed 1000: the synchronisation lasts 1000 minus the compute, which is unsigned
  // and would turn into a huge length. A tile's position in the argument is its physical number,
  // and each timeline is 2200 cycles long whatever its first compute. The start at 5000 shows that
  // the analysis counts from the report's origin and not from counter zero.
  std::vector<TileProfile> tiles;
  for (std::uint32_t t = 0; t < compute_cycles.size(); ++t)
    tiles.push_back(timeline(t, 5000, {{compute(1), compute_cycles[t]},
                                       {sync(1), 1000 - compute_cycles[t]},
                                       {exchange(1), 100},
                                       {compute(2), 50},
                                       {sync(2), 950},
                                       {exchange(2), 100}}));
  return report(std::move(tiles));
}

// The reference points into the analysis, so the analysis must be kept in a variable for as long
// as the reference is used; callers that pass a temporary copy the figures instead.
const PhaseFigures& phase_of(const PhaseAnalysis& analysis, std::uint32_t phase, std::uint32_t epoch = 0) {
  for (const PhaseFigures& figures : analysis.phases)
    if (figures.key == PhaseKey{phase, epoch}) return figures;
  // Static, so that the reference stays valid after the return. The failure added below does not
  // stop the test, and the caller goes on reading these default figures.
  static const PhaseFigures none;
  ADD_FAILURE() << "no phase " << phase << "/" << epoch;
  return none;
}

TEST(Phases, BalancedTilesLeavingTogether) {
  const PhaseAnalysis analysis = analyse_phases(lockstep({400, 400, 400, 400}), {});
  ASSERT_EQ(analysis.phases.size(), 2u);
  const PhaseFigures& first = analysis.phases[0];
  EXPECT_EQ(first.key, (PhaseKey{1, 0}));
  EXPECT_EQ(first.start_cycle, 0u);
  EXPECT_EQ(first.end_cycle, 1100u);
  EXPECT_EQ(first.span_cycles, 1100u);
  EXPECT_EQ(first.tiles, 4u);
  EXPECT_EQ(first.compute_cycles, 1600u);
  EXPECT_EQ(first.sync_cycles, 4 * 600u);
  EXPECT_EQ(first.exchange_cycles, 400u);
  EXPECT_EQ(first.idle_cycles, 0u);
  EXPECT_EQ(first.max_compute_cycles, 400u);
  EXPECT_EQ(first.critical_tile, 0u);  // all tie: the lowest tile
  EXPECT_EQ(first.mean_compute_cycles, 400.0);
  EXPECT_EQ(first.imbalance, 1.0);
  EXPECT_EQ(first.balance_saving_cycles, 0.0);
  EXPECT_EQ(first.top_kernels, (std::vector<KernelCycles>{{"k", 400}}));
  EXPECT_EQ(analysis.phases[1].start_cycle, 1100u);
  EXPECT_EQ(analysis.summary.balance_saving_cycles, 0.0);
  EXPECT_FALSE(analysis.summary.largest_saving.has_value());  // nothing to save anywhere
  EXPECT_EQ(analysis.summary.phases_for_half_saving, 0u);
}

TEST(Phases, OneStragglerHoldsItsPhaseUp) {
  // Tile 2's compute is doubled in phase 1: max 800, mean (3 × 400 + 800) / 4.
  const PhaseAnalysis analysis = analyse_phases(lockstep({400, 400, 800, 400}), {});
  const PhaseFigures& straggling = phase_of(analysis, 1);
  EXPECT_EQ(straggling.critical_tile, 2u);
  EXPECT_EQ(straggling.max_compute_cycles, 800u);
  EXPECT_EQ(straggling.mean_compute_cycles, 500.0);
  EXPECT_EQ(straggling.imbalance, 1.6);
  EXPECT_EQ(straggling.balance_saving_cycles, 300.0);
  const PhaseFigures& other = phase_of(analysis, 2);
  EXPECT_EQ(other.balance_saving_cycles, 0.0);
  EXPECT_EQ(other.critical_tile, 0u);

  const PhaseSummary& summary = analysis.summary;
  EXPECT_EQ(summary.phase_count, 2u);
  EXPECT_EQ(summary.compute_cycles, 2000u + 200u);
  EXPECT_EQ(summary.balance_saving_cycles, 300.0);
  EXPECT_EQ(summary.totals.span_cycles, 2200u);
  // The saving is taken as a share of the whole report's 2200 cycles, about 13.6 per cent, and not
  // of the 1100 cycles of phase 1.
  EXPECT_EQ(summary.saving_percent, 300.0 * 100.0 / 2200.0);
  EXPECT_EQ(summary.balance_saving_ms, 300.0 * 1000.0 / 1e9);
  EXPECT_EQ(summary.largest_saving, (PhaseKey{1, 0}));
  EXPECT_EQ(summary.phases_for_half_saving, 1u);
}

TEST(Phases, MeanIsExactAndNotRounded) {
  // Three tiles, 100 + 100 + 101 cycles: the mean is 301 / 3.
  const PhaseFigures figures = phase_of(analyse_phases(lockstep({100, 100, 101}), {}), 1);
  EXPECT_EQ(figures.mean_compute_cycles, 301.0 / 3.0);
  EXPECT_EQ(figures.imbalance, 101.0 / (301.0 / 3.0));
  EXPECT_EQ(figures.balance_saving_cycles, 101.0 - 301.0 / 3.0);
  EXPECT_EQ(figures.critical_tile, 2u);
}

TEST(Phases, PhaseWithoutCompute) {
  ProfileReport r = report({timeline(4, 0, {{sync(3), 30}, {exchange(3), 70}}),
                            timeline(2, 0, {{sync(3), 50}, {exchange(3), 50}})});
  const PhaseFigures figures = phase_of(analyse_phases(r, {}), 3);
  EXPECT_EQ(figures.tiles, 2u);
  EXPECT_EQ(figures.compute_cycles, 0u);
  EXPECT_EQ(figures.sync_cycles, 80u);
  EXPECT_EQ(figures.exchange_cycles, 120u);
  EXPECT_EQ(figures.max_compute_cycles, 0u);
  EXPECT_EQ(figures.critical_tile, 2u);  // every tile has the largest compute, 0: the lowest
  EXPECT_EQ(figures.mean_compute_cycles, 0.0);
  // With no compute the ratio would be 0 / 0, so it is left unset, while the saving is a plain 0.
  EXPECT_FALSE(figures.imbalance.has_value());
  EXPECT_EQ(figures.balance_saving_cycles, 0.0);
  EXPECT_TRUE(figures.top_kernels.empty());
}

TEST(Phases, PhaseOnSomeTilesOnly) {
  // Phase 5 runs on tiles 1 and 3 only; the mean is over those two.
  ProfileReport r = report({timeline(0, 0, {{compute(4), 100}}),
                            timeline(1, 0, {{compute(4), 100}, {compute(5), 300}}),
                            timeline(2, 0, {{compute(4), 100}}),
                            timeline(3, 0, {{compute(4), 100}, {compute(5), 100}})});
  const PhaseAnalysis analysis = analyse_phases(r, {});
  const PhaseFigures& partial = phase_of(analysis, 5);
  EXPECT_EQ(partial.tiles, 2u);
  // (300 + 100) / 2; counting the two absent tiles would give 100 and raise the saving from 100 to
  // 200.
  EXPECT_EQ(partial.mean_compute_cycles, 200.0);
  EXPECT_EQ(partial.balance_saving_cycles, 100.0);
  EXPECT_EQ(partial.critical_tile, 1u);
  EXPECT_EQ(partial.start_cycle, 100u);
  // Tile 1 ends phase 5 at 400 and tile 3 already at 200: the bounds are the earliest start and
  // the latest end over the tiles.
  EXPECT_EQ(partial.end_cycle, 400u);
  EXPECT_EQ(phase_of(analysis, 4).tiles, 4u);
}

TEST(Phases, TiesGoToTheLowestPhysicalTileInAnyReportOrder) {
  // Tiles 9, 3 and 6 in report order; 9 and 3 tie on the most compute.
  ProfileReport r = report({timeline(9, 0, {{compute(1, "late"), 200}}),
                            timeline(6, 0, {{compute(1, "other"), 100}}),
                            timeline(3, 0, {{compute(1, "a"), 150}, {compute(1, "b"), 50}})});
  // The threshold bears on how the walk is shared out over the tiles and must not show in the
  // figures.
  for (std::size_t threshold : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    SCOPED_TRACE(threshold);
    const PhaseFigures figures = phase_of(detail::analyse_phases(r, {}, {}, threshold), 1);
    EXPECT_EQ(figures.critical_tile, 3u);
    // Tile 3 reaches 150 + 50 = 200, the same as tile 9, which comes first in the report. When the
    // tie moves the critical tile, the kernels have to move with it, or "late" would stand here.
    EXPECT_EQ(figures.top_kernels, (std::vector<KernelCycles>{{"a", 150}, {"b", 50}}));
  }
}

TEST(Phases, TopKernelsOfTheCriticalTile) {
  // Tile 1 is critical; its kernels: "x" in two samples (120), "(no kernel)"
  // for the unnamed one, "b" and "a" tied at 60 (by name), "z" least.
  ProfileReport r = report({timeline(0, 0, {{compute(1, "only"), 10}}),
                            timeline(1, 0, {{compute(1, "x"), 70},
                                            {compute(1, "b"), 60},
                                            {compute(1, ""), 90},
                                            {compute(1, "a"), 60},
                                            {compute(1, "x"), 50},
                                            {compute(1, "z"), 5}})});
  // Three kernels are kept by default, so the tie at 60 falls on the cut, and the name decides
  // that "a" stays and "b" goes.
  EXPECT_EQ(phase_of(analyse_phases(r, {}), 1).top_kernels,
            (std::vector<KernelCycles>{{"x", 120}, {"(no kernel)", 90}, {"a", 60}}));
  EXPECT_EQ(phase_of(analyse_phases(r, {}, {.top_kernels = 6}), 1).top_kernels,
            (std::vector<KernelCycles>{{"x", 120}, {"(no kernel)", 90}, {"a", 60}, {"b", 60}, {"z", 5}}));
}

TEST(Phases, InactiveComputeCountsAsIdle) {
  StepSpec inactive = compute(1, "paused");
  // The entry that marks the step inactive comes second here, so the analysis must look through
  // the metadata and not just at its first entry.
  inactive.metadata = {{"shape", "4x4"}, {"active", "false"}};
  StepSpec active = compute(1, "working");
  active.metadata = {{"active", "true"}};
  ProfileReport r = report({timeline(0, 0, {{inactive, 500}, {active, 100}}),
                            timeline(1, 0, {{active, 200}, {{.kind = Kind::Idle, .phase = 1}, 10}})});
  const PhaseFigures figures = phase_of(analyse_phases(r, {}), 1);
  EXPECT_EQ(figures.compute_cycles, 300u);
  // 500 inactive cycles of tile 0 and 10 idle ones of tile 1. Had the 500 counted as compute, tile
  // 0 would be critical with 600.
  EXPECT_EQ(figures.idle_cycles, 510u);
  EXPECT_EQ(figures.critical_tile, 1u);  // tile 0 computes only 100
  EXPECT_EQ(figures.top_kernels, (std::vector<KernelCycles>{{"working", 200}}));
  // --kind compute selects by the stored kind: the inactive step is still
  // selected, and still idle.
  SampleFilter computing;
  computing.kind = StepKind::Compute;
  EXPECT_EQ(phase_of(analyse_phases(r, computing), 1).idle_cycles, 500u);
}

TEST(Phases, CountersThatWrap) {
  // Tile 0 starts just below the wrap; tile 1's counter has wrapped.
  ProfileReport r = report({timeline(0, 0xFFFFFF00u, {{compute(1), 0x180}, {sync(1), 0x20}}),
                            timeline(1, 0x00000010u, {{compute(1), 0x40}})});
  const PhaseFigures figures = phase_of(analyse_phases(r, {}), 1);
  // The origin has to be tile 0's 0xFFFFFF00, although tile 1's 0x10 is the smaller number.
  // Counted from there, tile 1 starts at offset 0x110 and ends at 0x150, inside tile 0's 0x1A0
  // cycles.
  EXPECT_EQ(figures.start_cycle, 0u);
  EXPECT_EQ(figures.end_cycle, 0x1A0u);
  EXPECT_EQ(figures.compute_cycles, 0x1C0u);
  EXPECT_EQ(figures.max_compute_cycles, 0x180u);
  EXPECT_EQ(figures.critical_tile, 0u);
}

TEST(Phases, FiltersDecideWhichSamplesAndTilesCount) {
  const ProfileReport r = lockstep({400, 700, 800, 400});
  // The count of phases is that of the whole analysis; the last three fields describe its first
  // phase, which is phase 1 in each case.
  struct Case {
    const char* name;
    SampleFilter filter;
    std::size_t phases;
    std::size_t tiles;
    std::uint32_t critical_tile;
    std::uint64_t max_compute;
  };
  SampleFilter without_straggler;
  without_straggler.tiles = {0, 1, 3};
  SampleFilter phase_one;
  phase_one.phases = {1};
  SampleFilter exchanges;
  // With no compute selected, all four tiles tie at 0, so the case expects the lowest tile as
  // critical.
  exchanges.kind = StepKind::Exchange;
  SampleFilter at_start;
  at_start.at_offset = 10;  // every tile's first compute
  for (const Case& c : {Case{"tiles without the straggler", without_straggler, 2, 3, 1, 700},
                        Case{"phase 1", phase_one, 1, 4, 2, 800},
                        Case{"exchange only", exchanges, 2, 4, 0, 0},
                        Case{"active at offset 10", at_start, 1, 4, 2, 800}}) {
    SCOPED_TRACE(c.name);
    const PhaseAnalysis analysis = analyse_phases(r, c.filter);
    ASSERT_EQ(analysis.phases.size(), c.phases);
    EXPECT_EQ(analysis.phases[0].tiles, c.tiles);
    EXPECT_EQ(analysis.phases[0].critical_tile, c.critical_tile);
    EXPECT_EQ(analysis.phases[0].max_compute_cycles, c.max_compute);
    // The report's span and sample count do not depend on the filter.
    EXPECT_EQ(analysis.summary.totals.span_cycles, 2200u);
    EXPECT_EQ(analysis.summary.totals.sample_count, 24u);
  }
}

TEST(Phases, ReportWithoutSamples) {
  const PhaseAnalysis analysis = analyse_phases(report({tile(1, {}), tile(2, {})}), {});
  EXPECT_TRUE(analysis.phases.empty());
  EXPECT_EQ(analysis.summary.totals.tile_count, 2u);
  EXPECT_EQ(analysis.summary.totals.span_cycles, 0u);
  EXPECT_EQ(analysis.summary.saving_percent, 0.0);
  EXPECT_FALSE(analysis.summary.largest_saving.has_value());
  EXPECT_EQ(analysis.summary.phases_for_half_saving, 0u);
}

TEST(Phases, OrdersAndHalfOfTheSaving) {
  // Savings per phase (one tile computes 2 × c, the other nothing):
  // phase 1: 100, phase 2: 300, phase 3: 300, phase 4: 0 (no compute);
  // spans 200, 600, 600, 50. Half of the 700 saving takes two phases.
  ProfileReport r = report({timeline(0, 0, {{compute(1), 200}, {compute(2), 600}, {compute(3), 600}, {sync(4), 50}}),
                            timeline(1, 0, {{sync(1), 200}, {sync(2), 600}, {sync(3), 600}, {sync(4), 50}})});
  // Tile 1's synchronisation matters for the savings: it makes the tile part of each phase and
  // halves the mean. In phase 1 that gives 200 - 200 / 2 = 100; on tile 0 alone the saving would
  // be 0.
  PhaseAnalysis analysis = analyse_phases(r, {});
  auto keys = [](const std::vector<PhaseFigures>& phases) {
    std::vector<std::uint32_t> order;
    for (const PhaseFigures& phase : phases) order.push_back(phase.key.phase);
    return order;
  };
  EXPECT_EQ(keys(analysis.phases), (std::vector<std::uint32_t>{1, 2, 3, 4}));  // time order
  std::vector<PhaseFigures> sorted = analysis.phases;
  sort_phases(sorted, PhaseOrder::Saving);
  EXPECT_EQ(keys(sorted), (std::vector<std::uint32_t>{2, 3, 1, 4}));  // equal savings: the earlier first
  sort_phases(sorted, PhaseOrder::Span);
  EXPECT_EQ(keys(sorted), (std::vector<std::uint32_t>{2, 3, 1, 4}));
  sort_phases(sorted, PhaseOrder::Time);
  EXPECT_EQ(keys(sorted), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(analysis.summary.balance_saving_cycles, 700.0);
  EXPECT_EQ(analysis.summary.largest_saving, (PhaseKey{2, 0}));
  // Half is 350: the 300 of phase 2 falls short, and phase 3 brings the sum to 600.
  EXPECT_EQ(analysis.summary.phases_for_half_saving, 2u);
}

TEST(Phases, PhasesStartingTogetherOrderByEpochThenPhase) {
  ProfileReport r = report({tile(0, {sample(compute(7), 0, 10), sample(StepSpec{.phase = 2, .epoch = 1}, 0, 10),
                                     sample(compute(9), 0, 10)})});
  std::vector<PhaseKey> keys;
  for (const PhaseFigures& phase : analyse_phases(r, {}).phases) keys.push_back(phase.key);
  // Ordered by phase number alone, phase 2 would come first; its later epoch puts it last.
  EXPECT_EQ(keys, (std::vector<PhaseKey>{{7, 0}, {9, 0}, {2, 1}}));
}

// The rules of phases.h read literally: every selected sample into ordered
// maps by phase and physical tile, everything kept.
PhaseAnalysis reference_phases(const ProfileReport& r, const SampleFilter& filter) {
  // Kept per physical number, so two report tiles with the same number add up to one tile.
  struct TileSums {
    std::uint64_t cycles[4] = {};  // compute, sync, exchange, idle
    std::map<std::string, std::uint64_t> kernels;
  };
  struct Phase {
    std::uint64_t start = UINT64_MAX, end = 0;
    std::map<std::uint32_t, TileSums> tiles;
  };
  std::map<PhaseKey, Phase> phases;
  const std::uint32_t origin = cycle_origin(r);
  std::size_t matched = 0, samples = 0;
  std::uint64_t span = 0;
  for (const TileProfile& t : r.tiles)
    for (const CycleSample& s : t.samples) {
      ++samples;
      // The difference is taken in 32 bits and only then widened. With an origin of 0xFFFFFF00, a
      // start of 0x10 gives 0x110 across the wrap, and adding the length in 64 bits cannot wrap
      // again.
      const std::uint64_t offset = static_cast<std::uint32_t>(s.start_cycle - origin);
      const std::uint32_t length = s.end_cycle - s.start_cycle;
      // Done before the filter, because the span and the sample count cover the whole report,
      // while the matched count and the phases cover only the selection.
      span = std::max(span, offset + length);
      if (!matches_query(filter, t.physical_tile, s, offset, length)) continue;
      ++matched;
      const ProfileStep& step = s.step_value();
      Phase& phase = phases[{step.phase, step.epoch}];
      phase.start = std::min(phase.start, offset);
      phase.end = std::max(phase.end, offset + length);
      // The lookup creates the entry, so a tile counts for the phase even if its selected samples
      // have no compute or no length.
      TileSums& sums = phase.tiles[t.physical_tile];
      bool inactive = false;
      for (const auto& entry : step.metadata) inactive |= entry.name == "active" && entry.value == "false";
      // Idle is the fallback: it takes the idle steps and also the inactive compute ones, which
      // fail the test for compute.
      int kind = 3;
      if (step.kind == Kind::Compute && !inactive) kind = 0;
      if (step.kind == Kind::Synchronization) kind = 1;
      if (step.kind == Kind::Exchange) kind = 2;
      sums.cycles[kind] += length;
      if (kind == 0) sums.kernels[step.kernel.empty() ? "(no kernel)" : step.kernel] += length;
    }
  PhaseAnalysis analysis;
  for (const auto& [key, phase] : phases) {
    PhaseFigures f{.key = key, .start_cycle = phase.start, .end_cycle = phase.end,
                   .span_cycles = phase.end - phase.start, .tiles = phase.tiles.size()};
    const TileSums* critical = nullptr;
    for (const auto& [number, sums] : phase.tiles) {
      f.compute_cycles += sums.cycles[0];
      f.sync_cycles += sums.cycles[1];
      f.exchange_cycles += sums.cycles[2];
      f.idle_cycles += sums.cycles[3];
      // The map runs from the lowest tile number up and the comparison is strict, so a tie stays
      // with the lower tile. The null test makes the first tile critical even when no tile
      // computes.
      if (critical == nullptr || sums.cycles[0] > f.max_compute_cycles) {
        critical = &sums;
        f.max_compute_cycles = sums.cycles[0];
        f.critical_tile = number;
      }
    }
    // Guards the division by the mean and otherwise leaves the imbalance unset. Some compute also
    // means that some tile was visited, so critical is not null inside.
    if (f.compute_cycles > 0) {
      f.mean_compute_cycles = double(f.compute_cycles) / double(f.tiles);
      f.imbalance = double(f.max_compute_cycles) / f.mean_compute_cycles;
      f.balance_saving_cycles = double(f.max_compute_cycles) - f.mean_compute_cycles;
      std::vector<KernelCycles> kernels;
      for (const auto& [name, cycles] : critical->kernels) kernels.push_back({name, cycles});
      // The kernels arrive in name order from the map, and a stable sort keeps that order among
      // equal cycles.
      std::stable_sort(kernels.begin(), kernels.end(), [](auto& a, auto& b) { return a.cycles > b.cycles; });
      if (kernels.size() > 3) kernels.resize(3);
      f.top_kernels = kernels;
    }
    analysis.phases.push_back(f);
  }
  sort_phases(analysis.phases, PhaseOrder::Time);
  // The values go in by position, so they must follow the order of the fields. The tile count is
  // the number of entries in the report, repeated numbers included. The rest of the summary keeps
  // its defaults, so only the totals are fit for comparison.
  analysis.summary.totals = {r.clock_hz, r.tiles.size(), samples, matched, span, cycles_to_ms(span, r.clock_hz)};
  return analysis;
}

TEST(Phases, AgreeWithLiteralRulesAndWithTheQueryOnRandomReports) {
  std::mt19937 random(31);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::shared_ptr<const tarn_package::ProfileStep>> steps;
    for (int i = 0; i < 14; ++i) {
      StepSpec drawn{.kind = static_cast<Kind>(pick(4)),
                    .operation = "op" + std::to_string(pick(3)),
                    .kernel = pick(4) == 0 ? "" : "k" + std::to_string(pick(5)),
                    .phase = pick(5),
                    .epoch = pick(2)};
      if (pick(5) == 0) drawn.metadata = {{"active", pick(2) ? "false" : "true"}};
      steps.push_back(step(drawn));
    }
    std::vector<TileProfile> tiles;
    const std::uint32_t tile_count = 1 + pick(7);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
      std::vector<CycleSample> samples;
      // In every third round a tile starts somewhere from 0xFFFFFF00 to 0xFF past the wrap, so
      // some counters wrap midway and others have already wrapped.
      std::uint32_t cycle = round % 3 == 0 ? 0xFFFFFF00u + pick(512) : pick(1000);
      // Every fifth round has 200 to 499 samples per tile; otherwise there are 0 to 24, so a tile
      // may be empty.
      const std::uint32_t count = round % 5 == 4 ? 200 + pick(300) : pick(25);
      for (std::uint32_t i = 0; i < count; ++i) {
        // A sample without length adds no cycles but can still match the filter and put its tile
        // in the phase.
        const std::uint32_t length = pick(6) == 0 ? 0 : pick(300);
        auto chosen = steps[pick(steps.size())];
        // Grouping by the address of a step would split these from their equals; the phase and the
        // epoch have to decide.
        if (pick(4) == 0) chosen = tarn_package::share_step(*chosen);  // an equal step, another object
        samples.push_back(sample(chosen, cycle, cycle + length));
        // The gaps run from 0 to 78 cycles and are covered by no sample, so they count in no
        // category, idle included.
        cycle += length + pick(3) * pick(40);
      }
      tiles.push_back(tile(pick(5), std::move(samples)));  // physical tiles may repeat
    }
    const ProfileReport r = report(std::move(tiles));
    for (int variant = 0; variant < 6; ++variant) {
      SampleFilter filter;
      if (pick(4) == 0) filter.kind = static_cast<StepKind>(pick(4));
      if (pick(4) == 0) filter.tiles = {pick(5), pick(5)};
      if (pick(4) == 0) filter.phases = {pick(5), pick(5)};
      if (pick(5) == 0) filter.at_offset = pick(3000);
      SCOPED_TRACE(testing::Message() << "round " << round << " variant " << variant);
      const PhaseAnalysis got = analyse_phases(r, filter);
      const PhaseAnalysis want = reference_phases(r, filter);
      // Compares whole figures, doubles included, so both sides have to reach the mean and the
      // values derived from it with the same rounding.
      EXPECT_EQ(got.phases, want.phases);
      EXPECT_EQ(got.summary.totals.sample_count, want.summary.totals.sample_count);
      EXPECT_EQ(got.summary.totals.matched_sample_count, want.summary.totals.matched_sample_count);
      EXPECT_EQ(got.summary.totals.span_cycles, want.summary.totals.span_cycles);
      // Two walks sharing the tiles, however they share them, agree.
      EXPECT_EQ(detail::analyse_phases(r, filter, {}, 0).phases, got.phases);
      EXPECT_EQ(detail::analyse_phases(r, filter, {}, 1).phases, got.phases);

      // The phases are profile-query's phase groups: the same bounds, tiles
      // and work.
      Query by_phase{filter};
      by_phase.group_by = GroupBy::Phase;
      const QueryReport groups = query(r, by_phase);
      // Equal counts, together with the lookup of each group below, make sure that no phase is
      // left over on either side.
      ASSERT_EQ(groups.groups.size(), got.phases.size());
      for (const GroupSummary& group : groups.groups) {
        // The group's dimensions are text, hence the conversion; a group with no matching phase is
        // reported by phase_of() and then compared with default figures.
        const PhaseFigures& phase = phase_of(
            got, static_cast<std::uint32_t>(std::stoul(group.dimensions.at("phase"))),
            static_cast<std::uint32_t>(std::stoul(group.dimensions.at("epoch"))));
        EXPECT_EQ(phase.start_cycle, group.first_offset);
        EXPECT_EQ(phase.end_cycle, group.last_offset);
        EXPECT_EQ(phase.tiles, group.tile_count);
        // Inactive compute moves from compute to idle but stays within the sum, so the total still
        // has to match the query's work.
        EXPECT_EQ(phase.compute_cycles + phase.sync_cycles + phase.exchange_cycles + phase.idle_cycles,
                  group.work_cycles);
      }
    }
  }
}

}  // namespace
}  // namespace tarn_profile
