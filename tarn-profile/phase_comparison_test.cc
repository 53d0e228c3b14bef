// Comparing the phases of two runs: phases matched by epoch and phase, the
// span's change in cycles or in time, a critical tile that moved, phases of
// one run only, and the order of the new run's figures.
#include "phase_comparison.h"

#include <gtest/gtest.h>

#include "report_fixture.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;

// Two tiles; per phase (1, 2, ...) each tile computes the given cycles,
// phases back to back on both tiles (the longer tile's compute sets the
// next phase's start).
ProfileReport run(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& per_phase,
                  std::uint64_t clock_hz = 1'000'000'000, std::uint32_t first_phase = 1) {
  std::vector<CycleSample> tile0, tile1;
  std::uint32_t at = 0, phase = first_phase;
  for (const auto& [a, b] : per_phase) {
    tile0.push_back(sample(StepSpec{.kernel = "k", .phase = phase}, at, at + a));
    tile1.push_back(sample(StepSpec{.kernel = "k", .phase = phase}, at, at + b));
    at += std::max(a, b);
    ++phase;
  }
  return report({tile(0, std::move(tile0)), tile(1, std::move(tile1))}, clock_hz);
}

TEST(PhaseComparison, SpanChangesAndMovedCriticalTiles) {
  // Phase 1 grows on tile 1 (200 -> 300) and stays with tile 1; phase 2's
  // critical tile moves from 0 to 1; phase 3 shrinks.
  const PhaseAnalysis base = analyse_phases(run({{100, 200}, {300, 100}, {400, 400}}), {});
  const PhaseAnalysis current = analyse_phases(run({{100, 300}, {100, 300}, {200, 200}}), {});
  const PhaseComparison comparison = compare_phases(base, current, PhaseOrder::Time);
  EXPECT_EQ(comparison.compared_in, DiffMeasure::Cycles);
  EXPECT_EQ(comparison.span.cycles, 800 - 900);
  EXPECT_EQ(comparison.span.ms, -0.0001);
  EXPECT_EQ(comparison.span.percent, -100.0 * 100 / 900);
  ASSERT_EQ(comparison.phases.size(), 3u);
  EXPECT_EQ(comparison.base_only_phases, 0u);
  EXPECT_EQ(comparison.new_only_phases, 0u);
  EXPECT_EQ(comparison.critical_tile_moves, 1u);

  struct Expected {
    std::uint32_t phase;
    std::int64_t change;
    double percent;
    bool moved;
  };
  const Expected expected[] = {{1, 100, 50.0, false}, {2, 0, 0.0, true}, {3, -200, -50.0, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    const PhaseChange& change = comparison.phases[i];
    SCOPED_TRACE(expected[i].phase);
    EXPECT_EQ(change.current.key.phase, expected[i].phase);
    EXPECT_EQ(change.base.key, change.current.key);
    EXPECT_EQ(change.span.cycles, expected[i].change);
    EXPECT_EQ(change.span.percent, expected[i].percent);
    EXPECT_EQ(change.critical_tile_moved, expected[i].moved);
  }
  EXPECT_EQ(comparison.phases[1].base.critical_tile, 0u);
  EXPECT_EQ(comparison.phases[1].current.critical_tile, 1u);

  // Ordered by the new run's figures: its savings are 100, 100, 0.
  const PhaseComparison by_saving = compare_phases(base, current, PhaseOrder::Saving);
  std::vector<std::uint32_t> order;
  for (const PhaseChange& change : by_saving.phases) order.push_back(change.current.key.phase);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
  const PhaseComparison by_span = compare_phases(base, current, PhaseOrder::Span);
  order.clear();
  for (const PhaseChange& change : by_span.phases) order.push_back(change.current.key.phase);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(PhaseComparison, PhasesOfOneRunOnlyAreCountedNotCompared) {
  // Base phases 1..3, new phases 2..5: 2 and 3 are compared.
  const PhaseAnalysis base = analyse_phases(run({{10, 10}, {20, 20}, {30, 30}}), {});
  const PhaseAnalysis current = analyse_phases(run({{20, 20}, {30, 30}, {40, 40}, {50, 50}}, 1'000'000'000, 2), {});
  const PhaseComparison comparison = compare_phases(base, current, PhaseOrder::Time);
  ASSERT_EQ(comparison.phases.size(), 2u);
  EXPECT_EQ(comparison.phases[0].current.key.phase, 2u);
  EXPECT_EQ(comparison.phases[1].current.key.phase, 3u);
  EXPECT_EQ(comparison.base_only_phases, 1u);
  EXPECT_EQ(comparison.new_only_phases, 2u);
  EXPECT_EQ(comparison.phases[0].span.cycles, 0);

  // An empty base: nothing compared, no per cent of a zero span.
  const PhaseComparison from_nothing = compare_phases(analyse_phases(report({}), {}), current, PhaseOrder::Time);
  EXPECT_TRUE(from_nothing.phases.empty());
  EXPECT_EQ(from_nothing.new_only_phases, 4u);
  EXPECT_FALSE(from_nothing.span.percent.has_value());
}

TEST(PhaseComparison, DifferentClocksCompareTime) {
  // The same cycles at twice the clock rate take half the time.
  const PhaseAnalysis base = analyse_phases(run({{100, 200}}, 1'000'000'000), {});
  const PhaseAnalysis current = analyse_phases(run({{100, 200}}, 2'000'000'000), {});
  const PhaseComparison comparison = compare_phases(base, current, PhaseOrder::Time);
  EXPECT_EQ(comparison.compared_in, DiffMeasure::Time);
  ASSERT_EQ(comparison.phases.size(), 1u);
  EXPECT_FALSE(comparison.phases[0].span.cycles.has_value());
  EXPECT_EQ(comparison.phases[0].span.ms, 0.0001 - 0.0002);
  EXPECT_EQ(comparison.phases[0].span.percent, -50.0);
  EXPECT_FALSE(comparison.phases[0].critical_tile_moved);

  // An unknown clock on one side: cycles as they are, no time.
  const PhaseComparison unknown = compare_phases(analyse_phases(run({{100, 200}}, 0), {}), current, PhaseOrder::Time);
  EXPECT_EQ(unknown.compared_in, DiffMeasure::Cycles);
  EXPECT_EQ(unknown.phases[0].span.cycles, 0);
  EXPECT_EQ(unknown.phases[0].span.ms, 0.0);
}

}  // namespace
}  // namespace tarn_profile
