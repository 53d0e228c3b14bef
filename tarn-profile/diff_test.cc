// The comparison of two reports: statuses around the threshold, invocation
// normalisation, different clocks, the group order and the limit.
#include "diff.h"

#include <gtest/gtest.h>

#include <map>

#include "report_fixture.h"

namespace tarn_profile {
namespace {

using tarn_profile_testing::report;
using tarn_profile_testing::sample;
using tarn_profile_testing::StepSpec;
using tarn_profile_testing::tile;

// One tile running the given kernels back to back, each for its cycles.
ProfileReport sequence(const std::vector<std::pair<std::string, std::uint32_t>>& kernels,
                       std::uint64_t clock_hz = 1'000'000'000) {
  // Each sample starts where the one before it ended, from offset 0, so the report's span is the
  // sum of the cycles. The offsets are 32-bit, and so that sum has to fit in 32 bits.
  std::vector<CycleSample> samples;
  std::uint32_t at = 0;
  for (const auto& [kernel, cycles] : kernels) {
    samples.push_back(sample(StepSpec{.kernel = kernel}, at, at + cycles));
    at += cycles;
  }
  return report({tile(0, std::move(samples))}, clock_hz);
}

// slow is 10% slower, fast 10% faster, same unchanged; gone is removed and
// fresh added.
ProfileReport base_report() { return sequence({{"slow", 1000}, {"fast", 2000}, {"same", 500}, {"gone", 300}}); }
ProfileReport new_report() { return sequence({{"slow", 1100}, {"fast", 1800}, {"same", 500}, {"fresh", 600}}); }

// Applies one query to both sides, as groups can only be paired by name when both were grouped the
// same way. Several tests pass temporary reports and read the result afterwards, so a ProfileDiff
// must not refer back to its reports.
ProfileDiff compare(const ProfileReport& base, const ProfileReport& current, DiffOptions options = {},
                    const Query& query = {}) {
  return compare_sides(diff_side(base, query), diff_side(current, query), options);
}

// The map is keyed by name, so a test can check statuses without depending on the group order,
// which has tests of its own.
std::map<std::string, DiffStatus> statuses(const ProfileDiff& diff) {
  std::map<std::string, DiffStatus> result;
  for (const auto& group : diff.groups) result[group.name] = group.status;
  return result;
}

// The reference points into diff.groups, so the diff has to outlive it. A temporary diff will do
// only when the result is used within the same expression. A missing name throws, which GoogleTest
// reports as a failure of the running test.
const GroupComparison& group_named(const ProfileDiff& diff, std::string_view name) {
  for (const auto& group : diff.groups)
    if (group.name == name) return group;
  throw std::runtime_error("no group " + std::string(name));
}

TEST(ProfileDiff, StatusesAroundTheThreshold) {
  const ProfileReport base = base_report();
  const ProfileReport current = new_report();
  struct Case {
    double threshold;
    DiffStatus slow;
    DiffStatus fast;
  };
  // slow goes from 1000 to 1100 cycles and fast from 2000 to 1800, +10 % and -10 %, so each
  // threshold is tried in both directions at once.
  for (const Case& c : {Case{2.0, DiffStatus::Slower, DiffStatus::Faster},
                        Case{9.99, DiffStatus::Slower, DiffStatus::Faster},
                        Case{10.0, DiffStatus::Same, DiffStatus::Same},  // exactly 10 % is within 10 %
                        Case{10.01, DiffStatus::Same, DiffStatus::Same}}) {
    SCOPED_TRACE(c.threshold);
    const ProfileDiff diff = compare(base, current, {.threshold_percent = c.threshold});
    // gone and fresh keep their status at each threshold, since a group present on one side only
    // has no change to hold against it.
    EXPECT_EQ(statuses(diff), (std::map<std::string, DiffStatus>{{"slow", c.slow},
                                                                 {"fast", c.fast},
                                                                 {"same", DiffStatus::Same},
                                                                 {"gone", DiffStatus::Removed},
                                                                 {"fresh", DiffStatus::Added}}));
    // An added group is not a slower one: fresh brings 600 new cycles and still stays off the
    // list.
    EXPECT_EQ(diff.slower_groups,
              c.slow == DiffStatus::Slower ? std::vector<std::string>{"slow"} : std::vector<std::string>{});
  }
}

TEST(ProfileDiff, ChangesAndDefaultOrder) {
  const ProfileDiff diff = compare(base_report(), new_report());
  // Largest absolute change first: fresh +600, gone -300, fast -200, slow +100, same 0.
  std::vector<std::string> names;
  for (const auto& group : diff.groups) names.push_back(group.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "gone", "fast", "slow", "same"}));

  const GroupComparison& slow = group_named(diff, "slow");
  EXPECT_EQ(slow.change_cycles, 100);
  EXPECT_EQ(slow.change_percent, 10.0);
  // 100 cycles at 1 GHz take 100 ns, which is 0.0001 ms.
  EXPECT_EQ(slow.change_ms, 0.0001);
  EXPECT_EQ(group_named(diff, "fast").change_percent, -10.0);
  // A removed group counts as falling from 300 cycles to 0, hence -100 %. An added one has no base
  // to divide by, so its percentage is absent and not infinite.
  EXPECT_EQ(group_named(diff, "gone").change_percent, -100.0);
  EXPECT_FALSE(group_named(diff, "gone").current.has_value());
  EXPECT_EQ(group_named(diff, "fresh").change_cycles, 600);
  EXPECT_FALSE(group_named(diff, "fresh").change_percent.has_value());
  EXPECT_FALSE(group_named(diff, "fresh").base.has_value());
  // These kernels have no "invocations" metadata, so there is nothing to normalise by.
  EXPECT_FALSE(slow.per_invocation_change_percent.has_value());

  EXPECT_TRUE(diff.same_clock);
  // 1000 + 2000 + 500 + 300 cycles for the base, and 1100 + 1800 + 500 + 600 for the new report.
  EXPECT_EQ(diff.base.span_cycles, 3800u);
  EXPECT_EQ(diff.current.span_cycles, 4000u);
  EXPECT_EQ(diff.span_change_cycles, 200);
}

TEST(ProfileDiff, SortByAppliesToTheNewSideAndLimitKeepsTheGate) {
  const ProfileDiff by_name =
      compare(base_report(), new_report(), {.sort_by = SortBy::WorkCycles, .limit = 2});
  ASSERT_EQ(by_name.groups.size(), 2u);
  EXPECT_EQ(by_name.groups[0].name, "fast");   // 1800 new work cycles
  EXPECT_EQ(by_name.groups[1].name, "slow");   // 1100
  EXPECT_EQ(by_name.slower_groups, std::vector<std::string>{"slow"});

  // Removed groups come after every group of the new report.
  const ProfileDiff all = compare(base_report(), new_report(), {.sort_by = SortBy::Name});
  ASSERT_EQ(all.groups.size(), 5u);
  // The new report's groups sort as fast, fresh, same, slow. By name alone gone would stand
  // between fresh and same, but it has no new side to sort by.
  EXPECT_EQ(all.groups[3].name, "slow");
  EXPECT_EQ(all.groups[4].name, "gone");

  const ProfileDiff limited = compare(base_report(), new_report(), {.limit = 1});
  ASSERT_EQ(limited.groups.size(), 1u);
  EXPECT_EQ(limited.groups[0].name, "fresh");
  EXPECT_EQ(limited.slower_groups, std::vector<std::string>{"slow"});  // beyond the limit, still counted
}

TEST(ProfileDiff, SelfComparisonIsTheSame) {
  const ProfileReport base = base_report();
  // With a threshold of 0 a change of 0 is still within it, so an unchanged group must not come
  // out as slower or faster.
  const ProfileDiff diff = compare(base, base, {.threshold_percent = 0.0});
  ASSERT_EQ(diff.groups.size(), 4u);
  for (const auto& group : diff.groups) {
    EXPECT_EQ(group.status, DiffStatus::Same) << group.name;
    EXPECT_EQ(group.change_cycles, 0);
    EXPECT_EQ(group.change_percent, 0.0);
  }
  EXPECT_TRUE(diff.slower_groups.empty());
  EXPECT_EQ(diff.span_change_cycles, 0);
}

TEST(ProfileDiff, InvocationsNormaliseTheComparison) {
  // The second metadata entry checks that the count is found by its key when other entries are
  // present.
  auto loop = [](std::string invocations) {
    return StepSpec{.kernel = "loop", .metadata = {{"invocations", std::move(invocations)}, {"shape", "8"}}};
  };
  // 1000 cycles for 4 invocations, then 2000 for 8: the same per invocation.
  const ProfileReport base = report({tile(0, {sample(loop("4"), 0, 1000)})});
  const ProfileReport doubled = report({tile(0, {sample(loop("8"), 0, 2000)})});
  const ProfileDiff same = compare(base, doubled);
  const GroupComparison& group = group_named(same, "loop");
  EXPECT_EQ(group.status, DiffStatus::Same);
  // The plain change is still reported as 100 %, from 1000 to 2000 cycles. Only the status follows
  // the figure per invocation, 1000 / 4 = 2000 / 8 = 250.
  EXPECT_EQ(group.change_percent, 100.0);
  EXPECT_EQ(group.base_invocations, 4u);
  EXPECT_EQ(group.new_invocations, 8u);
  EXPECT_EQ(group.base_cycles_per_invocation, 250.0);
  EXPECT_EQ(group.new_cycles_per_invocation, 250.0);
  EXPECT_EQ(group.per_invocation_change_percent, 0.0);

  // Same work, half the invocations: 100 % slower per invocation.
  const ProfileReport halved = report({tile(0, {sample(loop("2"), 0, 1000)})});
  // 1000 / 4 = 250 cycles per invocation become 1000 / 2 = 500, although the group's work has not
  // changed at all.
  EXPECT_EQ(group_named(compare(base, halved), "loop").status, DiffStatus::Slower);
  EXPECT_EQ(group_named(compare(base, halved), "loop").per_invocation_change_percent, 100.0);

  // Samples of a group without the entry count one invocation each, and so
  // does an entry that does not parse: 4 + 1 + 1 invocations for 1500 cycles
  // is 250 per invocation again.
  const ProfileReport mixed = report({tile(0, {sample(loop("4"), 0, 1000), sample(StepSpec{.kernel = "loop"}, 1000, 1250)}),
                                      tile(1, {sample(loop("x"), 0, 250)})});
  const ProfileDiff mixed_diff = compare(base, mixed);
  const GroupComparison& counted = group_named(mixed_diff, "loop");
  EXPECT_EQ(counted.new_invocations, 6u);
  EXPECT_EQ(counted.status, DiffStatus::Same);

  // Grouped by tile, the tile's group carries the invocations of its samples.
  const ProfileDiff tile_diff = compare(base, doubled, {}, {.group_by = GroupBy::Tile});
  const GroupComparison& by_tile = group_named(tile_diff, "tile 0");
  EXPECT_EQ(by_tile.new_invocations, 8u);
  EXPECT_EQ(by_tile.status, DiffStatus::Same);

  // Only one side carries invocations: plain work cycles decide.
  const ProfileReport plain = report({tile(0, {sample(StepSpec{.kernel = "loop"}, 0, 2000)})});
  const ProfileDiff plain_diff = compare(base, plain);
  const GroupComparison& unnormalised = group_named(plain_diff, "loop");
  // The base's 4 invocations have no counterpart, so 1000 cycles are compared with 2000 and the
  // group is 100 % slower.
  EXPECT_FALSE(unnormalised.per_invocation_change_percent.has_value());
  EXPECT_EQ(unnormalised.status, DiffStatus::Slower);

  // Exchange steps do not carry invocations, whatever their metadata.
  StepSpec exchange = loop("8");
  exchange.kind = tarn_package::ProfileStepKind::Exchange;
  const ProfileReport exchanging = report({tile(0, {sample(exchange, 0, 2000)})});
  // The report is compared with itself, so neither side has a count. The group is taken by
  // position, which leaves the test independent of how an exchange group is named.
  EXPECT_EQ(compare(exchanging, exchanging).groups.at(0).base_invocations, std::nullopt);
}

TEST(ProfileDiff, DifferentClocksCompareTime) {
  const ProfileReport base = sequence({{"k", 1000}, {"m", 1000}}, 1'000'000'000);
  // Twice the clock: 2000 cycles of k take as long as 1000 did; m takes 10 % longer.
  const ProfileReport current = sequence({{"k", 2000}, {"m", 2200}}, 2'000'000'000);
  const ProfileDiff diff = compare(base, current);
  EXPECT_FALSE(diff.same_clock);
  EXPECT_FALSE(diff.span_change_cycles.has_value());
  // The base spans 2000 cycles at 1 GHz, 0.002 ms, and the new report 4200 cycles at 2 GHz, 0.0021
  // ms. The difference of two such binary fractions is not exact, hence the tolerance.
  EXPECT_NEAR(diff.span_change_ms, 0.0001, 1e-15);
  EXPECT_EQ(diff.span_change_percent, 5.0);
  const GroupComparison& k = group_named(diff, "k");
  EXPECT_EQ(k.status, DiffStatus::Same);
  EXPECT_FALSE(k.change_cycles.has_value());
  EXPECT_EQ(k.change_ms, 0.0);
  EXPECT_EQ(k.change_percent, 0.0);
  const GroupComparison& m = group_named(diff, "m");
  EXPECT_EQ(m.status, DiffStatus::Slower);
  // 1000 cycles at 1 GHz are 0.001 ms and 2200 at 2 GHz are 0.0011 ms. Compared in cycles, the
  // change would have been 120 %.
  EXPECT_EQ(m.change_percent, 10.0);
  EXPECT_EQ(diff.groups.front().name, "m");  // the larger change in time
}

TEST(ProfileDiff, AnUnknownClockComparesCycles) {
  struct Case {
    std::uint64_t base_clock;
    std::uint64_t new_clock;
    bool same_clock;
    DiffMeasure compared_in;
  };
  // In the last case the clocks are equal but both unknown, and same_clock is still false: it asks
  // for a known rate, not just for equal numbers.
  for (const Case& c : {Case{1'000'000'000, 1'000'000'000, true, DiffMeasure::Cycles},
                        Case{1'000'000'000, 2'000'000'000, false, DiffMeasure::Time},
                        Case{0, 1'000'000'000, false, DiffMeasure::Cycles},
                        Case{1'000'000'000, 0, false, DiffMeasure::Cycles}, Case{0, 0, false, DiffMeasure::Cycles}}) {
    SCOPED_TRACE(testing::Message() << c.base_clock << " -> " << c.new_clock);
    // k takes 10 % more cycles, m the same.
    const ProfileDiff diff =
        compare(sequence({{"k", 1000}, {"m", 500}}, c.base_clock), sequence({{"k", 1100}, {"m", 500}}, c.new_clock));
    EXPECT_EQ(diff.same_clock, c.same_clock);
    EXPECT_EQ(diff.compared_in, c.compared_in);
    // The checks below expect changes in cycles, which a comparison in time leaves absent.
    if (c.compared_in == DiffMeasure::Time) continue;
    EXPECT_EQ(diff.span_change_cycles, 100);
    // The span grows from 1500 to 1600 cycles. The percentage has no finite decimal form, so it is
    // written as a calculation, and the exact comparison needs the same rounding from the code
    // under test.
    EXPECT_EQ(diff.span_change_percent, 100.0 * 100 / 1500);
    const GroupComparison& k = group_named(diff, "k");
    EXPECT_EQ(k.change_cycles, 100);
    EXPECT_EQ(k.change_percent, 10.0);
    EXPECT_EQ(k.status, DiffStatus::Slower);
    EXPECT_EQ(group_named(diff, "m").status, DiffStatus::Same);
    // A change in time needs one known clock for both sides.
    EXPECT_EQ(k.change_ms, c.same_clock ? 0.0001 : 0.0);
    EXPECT_EQ(diff.slower_groups, std::vector<std::string>{"k"});
  }
}

TEST(ProfileDiff, EmptyBaseWork) {
  // A group of zero-length samples that now takes time has no relative
  // change but is slower; one that stays at zero is the same.
  const ProfileReport base = sequence({{"k", 0}, {"z", 0}});
  const ProfileReport current = sequence({{"k", 10}, {"z", 0}});
  const ProfileDiff diff = compare(base, current);
  // k goes from 0 to 10 cycles, so its status cannot rest on a percentage, which is absent here.
  // It has to come from the change in work itself.
  EXPECT_EQ(statuses(diff), (std::map<std::string, DiffStatus>{{"k", DiffStatus::Slower}, {"z", DiffStatus::Same}}));
  EXPECT_FALSE(group_named(diff, "k").change_percent.has_value());
  const ProfileDiff empty = compare(report({}), report({}));
  EXPECT_TRUE(empty.groups.empty());
  // Without samples the base span is 0, and a change against it has no percentage.
  EXPECT_FALSE(empty.span_change_percent.has_value());
}

TEST(ProfileDiff, FiltersApplyToBothSides) {
  const ProfileDiff diff = compare(base_report(), new_report(), {}, {{.kernel = "slow"}});
  // gone and fresh match the filter on neither side, so they do not show up as removed or added.
  ASSERT_EQ(diff.groups.size(), 1u);
  EXPECT_EQ(diff.groups[0].name, "slow");
  EXPECT_EQ(diff.base.matched_sample_count, 1u);
  // sample_count still covers the whole base report, with its four kernels, while
  // matched_sample_count covers only what the filter selects.
  EXPECT_EQ(diff.base.sample_count, 4u);
}

}  // namespace
}  // namespace tarn_profile
