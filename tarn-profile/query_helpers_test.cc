// The query's helpers: the time axis (cycle origin, durations, the
// conversion to milliseconds), the sample filter and its parts, interval
// unions, percentiles and a sample without a step. The filter's table names
// every field of SampleFilter, so a field added without its row (and so
// without a test that the query, the exports' walk and the comparison
// honour it) does not compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;

TEST(CycleOrigin, EmptyAndWrappedCountersInEitherTileOrder) {
  EXPECT_EQ(cycle_origin(report({})), 0u);
  EXPECT_EQ(cycle_origin(report({tile(1, {}), tile(2, {})})), 0u);

  StepSpec compute;
  auto early = tile(1, {sample(compute, 0xFFFFFF00u, 0xFFFFFF80u)});
  auto wrapped = tile(2, {sample(compute, 0x00000100u, 0x00000180u), sample(compute, 0x180, 0x200)});
  for (auto tiles : {std::vector{early, wrapped}, std::vector{wrapped, early},
                     std::vector{tile(9, {}), wrapped, early}}) {
    ProfileReport r = report(tiles);
    EXPECT_EQ(cycle_origin(r), 0xFFFFFF00u);
    const auto& second = std::find_if(r.tiles.begin(), r.tiles.end(), [](auto& t) { return t.physical_tile == 2; });
    EXPECT_EQ(normalised_offset(second->samples[0], cycle_origin(r)), 0x200u);
    QueryReport result = query(r, {.group_by = GroupBy::Tile});
    EXPECT_EQ(result.profile_span_cycles, 0x300u);
    ASSERT_EQ(result.groups.size(), 2u);
    // Only each tile's first sample decides the origin.
  }
  // A later sample before the first one does not move the origin.
  EXPECT_EQ(cycle_origin(report({tile(1, {sample(compute, 500, 600), sample(compute, 10, 20)})})), 500u);
}

TEST(Duration, WrapsModulo32Bits) {
  EXPECT_EQ(duration(sample(StepSpec{}, 0xFFFFFFF0u, 0x00000010u)), 0x20u);
  EXPECT_EQ(duration(sample(StepSpec{}, 5, 5)), 0u);
  EXPECT_EQ(duration(sample(StepSpec{}, 10, 5)), 0xFFFFFFFBu);
}

TEST(CyclesToMs, Conversion) {
  EXPECT_DOUBLE_EQ(cycles_to_ms(1500, 1'500'000'000), 0.001);
  EXPECT_EQ(cycles_to_ms(1500, 0), 0.0);
  EXPECT_EQ(cycles_to_ms(0, 10), 0.0);
}

TEST(MatchesQuery, AtOffsetBoundaries) {
  auto s = sample(StepSpec{}, 0, 50);
  struct Case {
    std::uint64_t offset;
    std::uint32_t duration;
    std::uint64_t at;
    bool active;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (Case c : {Case{100, 50, 99, false}, Case{100, 50, 100, true}, Case{100, 50, 149, true},
                 Case{100, 50, 150, false}, Case{100, 0, 100, false}, Case{0, 0, 0, false},
                 Case{max - 5, 10, max - 1, true}, Case{max - 5, 10, max, false}}) {
    Query q;
    q.at_offset = c.at;
    EXPECT_EQ(matches_query(q, 0, s, c.offset, c.duration), c.active)
        << c.offset << "+" << c.duration << " at " << c.at;
  }
  // Through a whole query: the at_offset is copied and filters by the normalised offset.
  ProfileReport r = report({tile(0, {sample(StepSpec{}, 1000, 1100), sample(StepSpec{}, 1100, 1150),
                                     sample(StepSpec{}, 1150, 1150), sample(StepSpec{}, 1150, 1200)})});
  Query q;
  q.at_offset = 150;
  QueryReport result = query(r, q);
  EXPECT_EQ(result.at_offset, std::optional<std::uint64_t>(150));
  EXPECT_EQ(result.matched_sample_count, 1u);  // [150, 200) only; [150, 150) is never active
  ASSERT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(result.groups[0].first_offset, 150u);
}

// A window keeps the samples that overlap it, whole; the end is open, and a
// sample of duration 0 is kept where it lies inside.
TEST(MatchesQuery, WindowKeepsOverlappingSamples) {
  auto s = sample(StepSpec{}, 0, 50);
  struct Case {
    std::uint64_t offset;
    std::uint32_t duration;
    CycleWindow window;
    bool kept;
  };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (Case c : {Case{100, 50, {120, 130}, true}, Case{100, 50, {0, 101}, true}, Case{100, 50, {0, 100}, false},
                 Case{100, 50, {149, 200}, true}, Case{100, 50, {150, 200}, false}, Case{100, 0, {100, 101}, true},
                 Case{100, 0, {0, 100}, false}, Case{100, 0, {101, 200}, false}, Case{max - 5, 10, {max - 1, max}, true},
                 Case{0, 10, {}, true}}) {
    SampleFilter filter;
    filter.window = c.window;
    EXPECT_EQ(matches_query(filter, 0, s, c.offset, c.duration), c.kept)
        << c.offset << "+" << c.duration << " in [" << c.window.from << ", " << c.window.to << ")";
  }
  // Together with an offset, both must hold.
  SampleFilter both;
  both.window = CycleWindow{0, 90};
  both.at_offset = 130;
  EXPECT_FALSE(matches_query(both, 0, s, 100, 50));
  both.window = CycleWindow{0, 120};
  EXPECT_TRUE(matches_query(both, 0, s, 100, 50));
  both.at_offset = 150;
  EXPECT_FALSE(matches_query(both, 0, s, 100, 50));
}

TEST(MatchesQuery, Filters) {
  auto s = sample(StepSpec{.kind = Kind::Exchange, .operation = "layer1/matmul_partials", .kernel = "mm",
                           .phase = 7, .epoch = 2, .metadata = {{"shape", "4x4"}, {"dtype", "f16"}}},
                  0, 10);
  auto matches = [&](const SampleFilter& filter, std::uint32_t tile = 5) { return matches_query(filter, tile, s, 0, 10); };
  EXPECT_TRUE(matches({}));
  EXPECT_TRUE(matches({.kind = StepKind::Exchange}));
  EXPECT_FALSE(matches({.kind = StepKind::Compute}));
  EXPECT_TRUE(matches({.kernel = "mm"}));
  EXPECT_FALSE(matches({.kernel = "m"}));
  EXPECT_FALSE(matches({.kernel = ""}));
  // Case-sensitive substring, anywhere in the text.
  EXPECT_TRUE(matches({.operation_contains = "matmul"}));
  EXPECT_TRUE(matches({.operation_contains = "mul_part"}));
  EXPECT_TRUE(matches({.operation_contains = ""}));
  EXPECT_FALSE(matches({.operation_contains = "MATMUL"}));
  EXPECT_FALSE(matches({.operation_contains = "Matmul"}));
  EXPECT_TRUE(matches({.tiles = {1, 5}}));
  EXPECT_FALSE(matches({.tiles = {1, 3}}));
  // Phases compare the phase only, not the epoch.
  EXPECT_TRUE(matches({.phases = {7}}));
  EXPECT_FALSE(matches({.phases = {2}}));
  EXPECT_TRUE(matches({.metadata = {{"shape", std::nullopt}}}));
  EXPECT_TRUE(matches({.metadata = {{"shape", "4x4"}, {"dtype", "f16"}}}));
  EXPECT_FALSE(matches({.metadata = {{"shape", "4x4"}, {"dtype", "f32"}}}));
  EXPECT_FALSE(matches({.metadata = {{"layout", std::nullopt}}}));
}

TEST(UnionLength, Table) {
  using Intervals = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    Intervals intervals;
    std::uint64_t length;
  };
  for (const Case& c : {Case{{}, 0}, Case{{{0, 10}, {10, 20}}, 20}, Case{{{0, 10}, {5, 8}}, 10},
                        Case{{{0, 10}, {20, 30}}, 20}, Case{{{20, 30}, {0, 10}, {5, 25}}, 30},
                        Case{{{5, 5}, {5, 5}}, 0}, Case{{{0, 1ull << 40}, {1, 2}}, 1ull << 40}}) {
    EXPECT_EQ(union_length(c.intervals), c.length);
  }
}

TEST(Percentile, Indices) {
  std::vector<std::uint32_t> four = {10, 20, 30, 40};
  EXPECT_EQ(percentile(four, 50), 20u);
  EXPECT_EQ(percentile(four, 95), 30u);
  EXPECT_EQ(percentile(four, 100), 40u);
  EXPECT_EQ(percentile(four, 0), 10u);
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(percentile(twenty, 95), 19u);
  EXPECT_EQ(percentile({}, 50), 0u);
}

// A filter that sets one field, and a sample it rejects: one that differs
// from the selected sample (tile 5, cycles [100, 150), offset 0) only in
// what that field looks at.
struct FilterCase {
  std::string field;
  std::function<void(SampleFilter&)> set;
  StepSpec rejected_step;
  std::uint32_t rejected_tile = 5;
  std::uint32_t rejected_start = 100;
};

// The selected sample's step: compute, kernel mm, phase 7/2, with metadata.
StepSpec selected_step() {
  return StepSpec{.kind = Kind::Compute, .operation = "layer1/matmul", .kernel = "mm", .phase = 7, .epoch = 2,
                  .metadata = {{"shape", "4x4"}, {"invocations", "3"}}};
}

StepSpec with(std::function<void(StepSpec&)> change) {
  StepSpec step = selected_step();
  change(step);
  return step;
}

TEST(SampleFilter, EveryFieldNarrowsTheSelectionEverywhere) {
  // Every field of the filter, by name. A new field does not compile here
  // until it is named, and then wants its row below.
  [[maybe_unused]] const auto& [kind, kernel, operation_contains, tiles, phases, metadata, at_offset, window] =
      SampleFilter{};
  constexpr std::size_t field_count = 8;

  const std::vector<FilterCase> cases = {
      {"kind", [](SampleFilter& f) { f.kind = StepKind::Compute; },
       with([](StepSpec& s) { s.kind = Kind::Idle; })},
      {"kernel", [](SampleFilter& f) { f.kernel = "mm"; }, with([](StepSpec& s) { s.kernel = "mm2"; })},
      {"operation_contains", [](SampleFilter& f) { f.operation_contains = "matmul"; },
       with([](StepSpec& s) { s.operation = "layer1/conv"; })},
      {"tiles", [](SampleFilter& f) { f.tiles = {5, 9}; }, selected_step(), 6},
      {"phases", [](SampleFilter& f) { f.phases = {7}; }, with([](StepSpec& s) { s.phase = 2; s.epoch = 7; })},
      {"metadata", [](SampleFilter& f) { f.metadata = {{"shape", "4x4"}}; },
       with([](StepSpec& s) { s.metadata = {{"shape", "8x8"}, {"invocations", "3"}}; })},
      {"at_offset", [](SampleFilter& f) { f.at_offset = 20; }, selected_step(), 5, 200},
      {"window", [](SampleFilter& f) { f.window = CycleWindow{40, 60}; }, selected_step(), 5, 200},
  };
  ASSERT_EQ(cases.size(), field_count);

  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.field);
    SampleFilter filter;
    c.set(filter);
    EXPECT_FALSE(filter.selects_everything());
    EXPECT_NE(filter, SampleFilter{});

    const auto selected = sample(selected_step(), 100, 150);
    const auto rejected = sample(c.rejected_step, c.rejected_start, c.rejected_start + 50);
    EXPECT_TRUE(matches_query(filter, 5, selected, 0, 50));
    const std::uint64_t rejected_offset = c.rejected_start - 100;
    EXPECT_FALSE(matches_query(filter, c.rejected_tile, rejected, rejected_offset, 50));
    EXPECT_TRUE(matches_query(SampleFilter{}, c.rejected_tile, rejected, rejected_offset, 50));

    // A query selects the one sample (its walk tests the parts at different
    // times), and so does a comparison's count of invocations.
    // Both first samples decide the cycle origin, 100 as the offsets say.
    ProfileReport r = report({tile(5, {selected}), tile(c.rejected_tile, {rejected})});
    Query q;
    static_cast<SampleFilter&>(q) = filter;
    EXPECT_EQ(query(r, q).matched_sample_count, 1u);
    EXPECT_EQ(query(r, Query{}).matched_sample_count, 2u);
    auto extra_invocations = [&](const Query& of) {
      const auto counts = diff_side(r, of).invocations;
      return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                             [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
    };
    EXPECT_EQ(extra_invocations(q), 2u);  // one sample of 3 invocations
    // Only compute samples carry invocations.
    EXPECT_EQ(extra_invocations(Query{}), c.rejected_step.kind == Kind::Compute ? 4u : 2u);
  }
  EXPECT_TRUE(SampleFilter{}.selects_everything());
  EXPECT_TRUE(Query{}.selects_everything());
}

TEST(StepOf, ASampleWithoutAStepReadsAsAnEmptyOne) {
  const tarn_package::CycleSample bare{nullptr, 10, 30};
  EXPECT_EQ(&step_of(bare), &step_of(tarn_package::CycleSample{nullptr, 0, 0}));
  EXPECT_EQ(step_of(bare), tarn_package::ProfileStep{});
  EXPECT_EQ(kind_name(bare), "exchange");  // the default step kind
  EXPECT_EQ(group_key(Query{}, 0, bare).name, "(no kernel)");
  SampleFilter compute_only;
  compute_only.kind = StepKind::Compute;
  EXPECT_FALSE(matches_query(compute_only, 0, bare, 0, 20));
  EXPECT_TRUE(matches_query(SampleFilter{}, 0, bare, 0, 20));
}

}  // namespace
}  // namespace tarn_profile
