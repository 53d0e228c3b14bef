// The condensed report keeps each tile's first sample and its exchange
// samples, and folds the rest into per-step totals that add up exactly.
#include "condensed_report.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "report_fixture.h"

namespace tarn_profile {
namespace {

using tarn_package::ProfileStep;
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

// The counts say how many samples each folded sample stands for, so a
// comparison per invocation can count the baseline's invocations: a split
// total counts them once, and a step of 0 cycles keeps its count.
TEST(CondensedReport, CountsTheSamplesEachFoldedSampleStandsFor) {
  const auto mm = step({.operation = "mm", .metadata = {{"invocations", "4"}}});
  const auto add = step({.operation = "add"});
  const auto marker = step({.operation = "marker"});
  std::vector<CycleSample> long_samples;
  for (int i = 0; i < 3; ++i) long_samples.push_back(sample(add, 0, 0xF0000000));
  const ProfileReport original =
      report({tile(0, {sample(add, 0, 1), sample(mm, 1, 5), sample(marker, 5, 5), sample(mm, 5, 9)}),
              tile(1, {sample(mm, 0, 2), sample(marker, 2, 2)}), tile(2, {sample(mm, 0, 1), sample(add, 1, 2)}),
              tile(3, std::move(long_samples))});
  std::vector<std::uint64_t> counts = {99};
  const ProfileReport condensed = condensed_report(original, &counts);
  ASSERT_EQ(condensed.tiles.size(), 5u);
  const auto& folded = condensed.tiles[4].samples;
  ASSERT_EQ(folded.size(), counts.size());
  // mm (two: tiles 1 and 2 keep theirs as their first samples), marker
  // (two of length 0), add (one short sample and tile 3's two long ones
  // after its first, split in two).
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (std::size_t i = 0; i < folded.size(); ++i) seen.emplace_back(step_of(folded[i]).operation, counts[i]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"mm", 2}, {"marker", 2}, {"add", 3}, {"add", 0}}));
  EXPECT_EQ(duration(folded[1]), 0u);
  EXPECT_EQ(cycles_per_operation(condensed), cycles_per_operation(original));
  // Nothing folded: no counts.
  EXPECT_EQ(condensed_report(report({tile(0, {sample(mm, 0, 1)})}), &counts).tiles.size(), 1u);
  EXPECT_TRUE(counts.empty());
}

// `report` with the samples of tiles [first, last) given their own copies
// of their steps, one object per step value, as a second reading thread
// holds them; with `per_sample`, every sample gets an object of its own.
ProfileReport with_unshared_steps(ProfileReport report, std::size_t first, std::size_t last, bool per_sample = false) {
  std::map<const ProfileStep*, std::shared_ptr<const ProfileStep>> copies;
  for (std::size_t t = first; t < last; ++t)
    for (auto& s : report.tiles[t].samples) {
      auto& copy = copies[s.step.get()];
      if (!copy || per_sample) copy = tarn_package::share_step(*s.step);
      s.step = copy;
    }
  return report;
}

// Whether samples share step objects or not, equal steps are one step:
// the condensed report is the same, sample for sample and step object for
// step object of the folded tile, as when every equal step is one object.
TEST(CondensedReport, DependsOnStepValuesNotOnWhichSamplesShareAnObject) {
  const auto mm = step({.operation = "mm", .metadata = {{"shape", "4x4"}}});
  const auto mm_other_shape = step({.operation = "mm", .metadata = {{"shape", "8x8"}}});
  const auto add = step({.operation = "add"});
  const auto exchange = step({.kind = ProfileStepKind::Exchange, .operation = "ex", .kernel = ""});
  std::vector<tarn_package::TileProfile> tiles;
  for (std::uint32_t t = 0; t < 6; ++t)
    tiles.push_back(tile(t, {sample(add, 0, 4), sample(mm, 4, 20 + t), sample(exchange, 30, 40),
                             sample(mm_other_shape, 40, 48), sample(add, 48, 50 + t), sample(mm, 60, 61)}));
  const ProfileReport shared = report(std::move(tiles));
  const ProfileReport condensed = condensed_report(shared);
  // One folded sample per step value: mm 4x4, mm 8x8 and add (its later
  // samples only: a tile's first sample is kept as it is).
  ASSERT_EQ(condensed.tiles.size(), 7u);
  ASSERT_EQ(condensed.tiles[6].samples.size(), 3u);
  EXPECT_EQ(condensed.tiles[6].samples[0], sample(mm, 0, (16 * 6 + 15) + 6));
  EXPECT_EQ(condensed.tiles[6].samples[1], sample(mm_other_shape, 0, 8 * 6));
  EXPECT_EQ(condensed.tiles[6].samples[2], sample(add, 0, 2 * 6 + 15));

  struct Case {
    const char* name;
    ProfileReport report;
  };
  const Case cases[] = {
      {"second half apart", with_unshared_steps(shared, 3, 6)},
      {"every other tile apart", with_unshared_steps(with_unshared_steps(shared, 1, 2), 3, 4)},
      {"one object per sample", with_unshared_steps(shared, 0, 6, true)},
  };
  for (const Case& c : cases) {
    const ProfileReport unshared_condensed = condensed_report(c.report);
    EXPECT_EQ(unshared_condensed, condensed) << c.name;
    // The folded samples' steps are the first sample's objects of each
    // step, as in the report read.
    ASSERT_EQ(unshared_condensed.tiles.size(), 7u) << c.name;
    EXPECT_EQ(unshared_condensed.tiles[6].samples[0].step, c.report.tiles[0].samples[1].step) << c.name;
    EXPECT_EQ(unshared_condensed.tiles[6].samples[2].step, c.report.tiles[0].samples[4].step) << c.name;
  }
}

}  // namespace
}  // namespace tarn_profile
