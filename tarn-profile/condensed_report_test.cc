// The condensed report keeps each tile's first sample and its exchange
// samples, and folds the rest into per-step totals that add up exactly.
#include "condensed_report.h"

#include <gtest/gtest.h>

#include <map>

#include "report_fixture.h"

namespace tarn_profile {
namespace {

using tarn_package::ProfileStepKind;
using tarn_profile_testing::report;
using tarn_profile_testing::sample;
using tarn_profile_testing::step;
using tarn_profile_testing::StepSpec;
using tarn_profile_testing::tile;

std::map<std::string, std::uint64_t> cycles_per_operation(const ProfileReport& profile) {
  std::map<std::string, std::uint64_t> cycles;
  for (const auto& t : profile.tiles)
    for (const auto& s : t.samples) cycles[step_of(s).operation] += duration(s);
  return cycles;
}

TEST(CondensedReport, KeepsFirstAndExchangeSamplesAndFoldsTheRest) {
  const auto mm = step({.operation = "mm"});
  const auto add = step({.operation = "add"});
  const auto exchange = step({.kind = ProfileStepKind::Exchange, .operation = "ex", .kernel = "", .exchange_event_cycles = 5});
  const ProfileReport original = report(
      {tile(3, {sample(mm, 0xFFFFFF00, 0xFFFFFF40), sample(exchange, 0xFFFFFF40, 0xFFFFFF80), sample(add, 0xFFFFFF80, 0x10),
                sample(mm, 0x10, 0x50)}),
       tile(1, {sample(exchange, 0x100, 0x180), sample(mm, 0x180, 0x200), sample(add, 0x200, 0x210)})},
      1234);
  const ProfileReport condensed = condensed_report(original);
  EXPECT_EQ(condensed.clock_hz, 1234u);
  ASSERT_EQ(condensed.tiles.size(), 3u);
  EXPECT_EQ(condensed.tiles[0].physical_tile, 3u);
  EXPECT_EQ(condensed.tiles[0].samples, (std::vector<CycleSample>{original.tiles[0].samples[0], original.tiles[0].samples[1]}));
  EXPECT_EQ(condensed.tiles[1].physical_tile, 1u);
  EXPECT_EQ(condensed.tiles[1].samples, (std::vector<CycleSample>{original.tiles[1].samples[0]}));
  // The folded tile comes after the highest tile, from the cycle origin, one
  // sample per step in first-seen order.
  EXPECT_EQ(condensed.tiles[2].physical_tile, 4u);
  EXPECT_EQ(condensed.tiles[2].samples,
            (std::vector<CycleSample>{sample(add, 0xFFFFFF00, 0xFFFFFF00 + 0x90 + 0x10),
                                      sample(mm, 0xFFFFFF00, 0xFFFFFF00 + 0x40 + 0x80)}));
  EXPECT_EQ(cycle_origin(condensed), cycle_origin(original));
  EXPECT_EQ(cycles_per_operation(condensed), cycles_per_operation(original));
}

TEST(CondensedReport, SplitsTotalsBeyondALengthAndLeavesSmallReportsAlone) {
  const auto mm = step({.operation = "mm"});
  std::vector<CycleSample> samples;
  for (int i = 0; i < 4; ++i) samples.push_back(sample(mm, 0, 0xF0000000));
  const ProfileReport original = report({tile(0, {sample(mm, 0, 1)}), tile(1, std::move(samples))});
  const ProfileReport condensed = condensed_report(original);
  ASSERT_EQ(condensed.tiles.size(), 3u);
  // Tile 1's first sample stays; the other three fold into 3 × 0xF0000000
  // cycles, two samples of 2^32 − 1 and the rest.
  ASSERT_EQ(condensed.tiles[2].samples.size(), 3u);
  EXPECT_EQ(duration(condensed.tiles[2].samples[0]), 0xFFFFFFFFu);
  EXPECT_EQ(duration(condensed.tiles[2].samples[2]), 3 * 0xF0000000ull - 2 * 0xFFFFFFFFull);
  EXPECT_EQ(cycles_per_operation(condensed), cycles_per_operation(original));

  // Nothing to fold: no extra tile.
  const ProfileReport firsts = report({tile(0, {sample(mm, 0, 5)}), tile(1, {})});
  EXPECT_EQ(condensed_report(firsts).tiles.size(), 2u);
  EXPECT_TRUE(condensed_report(report({})).tiles.empty());
}

}  // namespace
}  // namespace tarn_profile
