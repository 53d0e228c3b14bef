// Queries as a whole: a report without samples, grouping, statistics,
// ordering and the longest samples, plus a randomised comparison with a
// literal reading of the algorithm (sort everything, ordered sets, a full
// candidate list) that also covers the walk (query_walk.cc) and its merge.
// The helpers the query is built from are tested beside query_helpers.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;

// Builds small reports by hand and random ones from fixed seeds, runs query over them and checks
// the groups, counts, statistics and longest samples that come back. The hand-made cases pin exact
// values for a few rules at a time. For the random reports, reference_query works out the same
// answer with sorted lists and ordered sets, and expect_same compares the two field by field. The
// last test then runs detail::query on the same input and compares its JSON with the sequential
// result, so a mistake in merging walks shows up apart from a mistake in folding samples.
TEST(Query, ReportWithoutSamples) {
  QueryReport result = query(report({tile(3, {}), tile(4, {})}, 1'500'000'000), Query{});
  EXPECT_EQ(result.clock_hz, 1'500'000'000u);
  EXPECT_EQ(result.tile_count, 2u);
  EXPECT_EQ(result.sample_count, 0u);
  EXPECT_EQ(result.matched_sample_count, 0u);
  EXPECT_EQ(result.profile_span_cycles, 0u);
  EXPECT_EQ(result.profile_span_ms, 0.0);
  EXPECT_TRUE(result.groups.empty());
  EXPECT_TRUE(result.samples.empty());
}

// Offsets count from the earliest start, cycle 100, so tile 4 covers [0,10) and [10,30) while tile
// 6 covers [0,30) and [100,140). The overlap between the tiles is what separates phase cycles (70)
// from work cycles (100).
TEST(Query, GroupStatistics) {
  // One kernel on two tiles: durations 10, 20, 30, 40 in three phases.
  ProfileReport r = report({tile(4, {sample(StepSpec{.kernel = "k", .phase = 1}, 100, 110),
                                     sample(StepSpec{.kernel = "k", .phase = 2}, 110, 130)}),
                            tile(6, {sample(StepSpec{.kernel = "k", .phase = 1}, 100, 130),
                                     sample(StepSpec{.kernel = "k", .phase = 1, .epoch = 1}, 200, 240)})},
                           2'000'000'000);
  QueryReport result = query(r, Query{});
  ASSERT_EQ(result.groups.size(), 1u);
  const GroupSummary& g = result.groups[0];
  EXPECT_EQ(g.name, "k");
  EXPECT_TRUE(g.dimensions.empty());
  EXPECT_EQ(g.sample_count, 4u);
  EXPECT_EQ(g.tile_count, 2u);
  EXPECT_EQ(g.phase_count, 3u);  // (1,0), (2,0), (1,1)
  EXPECT_EQ(g.phase_cycles, 70u);  // [0,30) and [100,140)
  EXPECT_DOUBLE_EQ(g.phase_ms, 70 * 1000.0 / 2e9);
  EXPECT_EQ(g.work_cycles, 100u);
  // Work over covered cycles: 10 + 20 + 30 + 40 = 100 against 70, so about 1.43 tiles were busy at
  // once while the group was active.
  EXPECT_DOUBLE_EQ(g.average_active_tiles, 100.0 / 70.0);
  EXPECT_EQ(g.mean_cycles, 25.0);
  // The rank is rounded down and no value is interpolated: 50 × 3 / 100 gives index 1, hence 20,
  // and 95 × 3 / 100 gives index 2, hence 30. In a group this small p95 stays below the maximum.
  EXPECT_EQ(g.p50_cycles, 20u);
  EXPECT_EQ(g.p95_cycles, 30u);
  EXPECT_EQ(g.maximum_cycles, 40u);
  EXPECT_EQ(g.first_offset, 0u);
  EXPECT_EQ(g.last_offset, 140u);
  EXPECT_EQ(result.profile_span_cycles, 140u);

  // A group of zero-length samples has no phase cycles and no average.
  ProfileReport idle = report({tile(0, {sample(StepSpec{.kernel = "z"}, 5, 5)})});
  // The group is copied out, since the report returned by query is destroyed at the end of the
  // statement and a reference into it would dangle.
  const GroupSummary z = query(idle, Query{}).groups.at(0);
  // The zero-length sample still creates a group, so the average has to avoid dividing 0 by 0.
  EXPECT_EQ(z.phase_cycles, 0u);
  EXPECT_EQ(z.average_active_tiles, 0.0);
  EXPECT_EQ(z.mean_cycles, 0.0);
}

// Checks the percentiles against a plain sort of the same durations. They lie in 0 to 999, so the
// groups of 1001 and 5000 samples must contain repeated values, and a rank can fall inside a run
// of equal durations.
TEST(Query, PercentilesOfLargeGroups) {
  std::mt19937 random(11);
  for (std::size_t count : {33u, 100u, 1001u, 5000u}) {
    std::vector<std::uint32_t> durations;
    std::vector<tarn_package::CycleSample> samples;
    auto shared = step(StepSpec{.kernel = "k"});
    std::uint32_t cycle = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto d = static_cast<std::uint32_t>(random() % 1000);
      durations.push_back(d);
      // Samples are laid end to end on one shared step, which keeps them all in a single group;
      // even 5000 of them stay far below the 32-bit cycle limit.
      samples.push_back(sample(shared, cycle, cycle + d));
      cycle += d;
    }
    const GroupSummary g = query(report({tile(0, std::move(samples))}), Query{}).groups.at(0);
    std::sort(durations.begin(), durations.end());
    EXPECT_EQ(g.p50_cycles, percentile(durations, 50)) << count;
    EXPECT_EQ(g.p95_cycles, percentile(durations, 95)) << count;
    // The message carries the group size, because the loop would otherwise not show which size
    // failed.
    EXPECT_EQ(g.maximum_cycles, durations.back()) << count;
  }
}

TEST(Query, GroupKeys) {
  // The key "layer" appears twice on purpose: grouping by it must take the first value, "a", and
  // must not put the sample into a second group "b".
  auto with_meta = step(StepSpec{.kind = Kind::Exchange, .operation = "send\\x", .kernel = "",
                                 .phase = 3, .epoch = 9, .metadata = {{"layer", "a"}, {"layer", "b"}}});
  auto without_meta = step(StepSpec{.kind = Kind::Idle, .operation = "wait", .kernel = "k1", .phase = 4});
  ProfileReport r = report({tile(12, {sample(with_meta, 0, 10), sample(without_meta, 10, 30)})});
  // Sorting by name is forced here so that the expected lists do not depend on how many cycles
  // each group covers.
  auto names = [&](Query q) {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
    q.sort_by = SortBy::Name;
    for (auto& g : query(r, q).groups) out.emplace_back(g.name, g.dimensions);
    return out;
  };
  using Dims = std::map<std::string, std::string>;
  // The decltype only names the lambda's return type for the expected value; the call inside it is
  // never evaluated.
  EXPECT_EQ(names({.group_by = GroupBy::Kind}), (decltype(names({})){{"exchange", {}}, {"idle", {}}}));
  EXPECT_EQ(names({.group_by = GroupBy::Kernel}), (decltype(names({})){{"(no kernel)", {}}, {"k1", {}}}));
  // The backslash must come through unchanged: names are not escaped when a group is formed.
  EXPECT_EQ(names({.group_by = GroupBy::Operation}), (decltype(names({})){{"send\\x", {}}, {"wait", {}}}));
  // Phase and epoch form one key, written "phase 3/9", and both also appear separately as text in
  // the dimensions.
  EXPECT_EQ(names({.group_by = GroupBy::Phase}),
            (decltype(names({})){{"phase 3/9", Dims{{"epoch", "9"}, {"phase", "3"}}},
                                 {"phase 4/0", Dims{{"epoch", "0"}, {"phase", "4"}}}}));
  // Both samples sit on tile 12, so two different steps end up in one group here.
  EXPECT_EQ(names({.group_by = GroupBy::Tile}), (decltype(names({})){{"tile 12", Dims{{"physicalTile", "12"}}}}));
  EXPECT_EQ(names({.group_by = GroupBy::Metadata, .metadata_key = "layer"}),
            (decltype(names({})){{"(missing)", Dims{{"metadataKey", "layer"}, {"metadataValue", "(missing)"}}},
                                 {"a", Dims{{"metadataKey", "layer"}, {"metadataValue", "a"}}}}));
  // Without a metadata key the key is the empty name, which nothing has.
  EXPECT_EQ(names({.group_by = GroupBy::Metadata}),
            (decltype(names({})){{"(missing)", Dims{{"metadataKey", ""}, {"metadataValue", "(missing)"}}}}));
  // group_key agrees with the groups the query builds.
  EXPECT_EQ(group_key({.group_by = GroupBy::Phase}, 12, r.tiles[0].samples[0]).name, "phase 3/9");
}

TEST(Query, GroupOrderTiesAndLimits) {
  // a, b, c each cover 10 cycles; b and c start at 0, a at 20; "B" covers 5.
  ProfileReport r = report({tile(0, {sample(StepSpec{.kernel = "c"}, 0, 10), sample(StepSpec{.kernel = "a"}, 20, 30)}),
                            tile(1, {sample(StepSpec{.kernel = "b"}, 0, 10), sample(StepSpec{.kernel = "B"}, 10, 15),
                                     sample(StepSpec{.kernel = "B"}, 15, 16)})});
  // Reduces a report to its group names, since only the order and the number of groups matter in
  // this test.
  auto order = [&](Query q) {
    std::vector<std::string> out;
    for (auto& g : query(r, q).groups) out.push_back(g.name);
    return out;
  };
  using Names = std::vector<std::string>;
  // Three groups tie on 10 cycles. The earlier first offset goes first, which puts a (20) behind b
  // and c (0), and the name then decides between b and c although c comes first in the report.
  EXPECT_EQ(order({}), (Names{"b", "c", "a", "B"}));
  EXPECT_EQ(order({.sort_by = SortBy::Name}), (Names{"B", "a", "b", "c"}));  // bytes: uppercase first
  // "B" leads with two samples against one each; the remaining tie is settled by first offset and
  // then name, as above.
  EXPECT_EQ(order({.sort_by = SortBy::Samples}), (Names{"B", "b", "c", "a"}));
  // The longest "B" sample lasts 5 cycles against 10 for the others, so it comes last.
  EXPECT_EQ(order({.sort_by = SortBy::MaximumCycles}), (Names{"b", "c", "a", "B"}));
  EXPECT_EQ(order({.sort_by = SortBy::WorkCycles}), (Names{"b", "c", "a", "B"}));
  EXPECT_EQ(order({.limit = 2}), (Names{"b", "c"}));
  // A limit of 0 is a real limit that leaves no groups, unlike an absent limit, which keeps them
  // all.
  EXPECT_EQ(order({.limit = 0}), Names{});
  // A limit above the number of groups must not pad the list.
  EXPECT_EQ(order({.limit = 10}).size(), 4u);

  // Dropped groups still count as matched.
  QueryReport limited = query(r, {.limit = 1});
  EXPECT_EQ(limited.matched_sample_count, 5u);
  EXPECT_EQ(limited.sample_count, 5u);
}

// Equal durations are ordered by physical tile and then by offset. Tile 3 is listed first in the
// report so that plain report order would give the wrong answer.
TEST(Query, LongestSamples) {
  auto meta = step(StepSpec{.kind = Kind::Compute, .operation = "op", .kernel = "k", .phase = 2, .epoch = 1,
                            .metadata = {{"z", "1"}, {"a", "2"}}});
  // Durations: tile 3: 50, 20; tile 1: 50, 50, 10.
  ProfileReport r = report({tile(3, {sample(meta, 0, 50), sample(meta, 50, 70)}),
                            tile(1, {sample(meta, 0, 50), sample(meta, 60, 110), sample(meta, 110, 120)})});
  // With no sample limit given, no samples are listed at all.
  QueryReport none = query(r, {});
  EXPECT_TRUE(none.samples.empty());
  QueryReport three = query(r, {.sample_limit = 3});
  ASSERT_EQ(three.samples.size(), 3u);
  // Three samples last 50 cycles: tile 1 at 0 and 60, tile 3 at 0. They fill the limit exactly, so
  // the 20 and 10 cycle samples drop out.
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint64_t>>{{three.samples[0].physical_tile, three.samples[0].offset},
                                                                   {three.samples[1].physical_tile, three.samples[1].offset},
                                                                   {three.samples[2].physical_tile, three.samples[2].offset}}),
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 0}, {1, 60}, {3, 0}}));
  const SampleRecord& s = three.samples[0];
  EXPECT_EQ(s.duration, 50u);
  EXPECT_EQ(s.phase, 2u);
  EXPECT_EQ(s.epoch, 1u);
  EXPECT_EQ(s.kind, "compute");
  EXPECT_EQ(s.operation, "op");
  EXPECT_EQ(s.kernel, "k");
  EXPECT_EQ(s.metadata, (std::vector<MetadataEntry>{{"z", "1"}, {"a", "2"}}));  // the step's order
  EXPECT_EQ(query(r, {.sample_limit = 100}).samples.size(), 5u);
  // Only selected samples are listed.
  Query on_tile_3{.sample_limit = 100};
  // The tile filter applies before the longest samples are picked, so only the two samples of tile
  // 3 remain even with room for 100.
  on_tile_3.tiles = {3};
  EXPECT_EQ(query(r, on_tile_3).samples.size(), 2u);
}

// The algorithm read literally: every interval sorted, ordered sets, all
// candidates kept and sorted.
QueryReport reference_query(const ProfileReport& report, const Query& q) {
  // Helpers such as group_key, matches_query and compare_groups are used here too, so the
  // comparison tests how samples are folded, merged and selected, not those helpers themselves.
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  result.at_offset = q.at_offset;
  std::uint32_t origin = cycle_origin(report);
  // The sets count distinct values, so a physical tile that occurs in two report entries counts
  // once, as does a (phase, epoch) pair carried by several steps.
  struct Acc {
    std::map<std::string, std::string> dimensions;
    std::vector<std::uint32_t> durations;
    std::set<std::uint32_t> tiles;
    std::set<std::pair<std::uint32_t, std::uint32_t>> phases;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
    std::uint64_t work = 0, first = 0, last = 0;
  };
  // An ordered map gives the groups a fixed starting order by name, whatever order the samples
  // arrive in.
  std::map<std::string, Acc> groups;
  struct Cand {
    std::uint32_t tile;
    std::uint64_t offset;
    std::uint32_t duration;
    const CycleSample* sample;
  };
  std::vector<Cand> candidates;
  for (const auto& t : report.tiles) {
    for (const auto& s : t.samples) {
      ++result.sample_count;
      std::uint64_t offset = normalised_offset(s, origin);
      std::uint32_t d = duration(s);
      // The span and the sample count are raised before the filter, so they describe the whole
      // report; everything after the filter concerns matching samples only.
      result.profile_span_cycles = std::max(result.profile_span_cycles, offset + d);
      if (!matches_query(q, t.physical_tile, s, offset, d)) continue;
      ++result.matched_sample_count;
      GroupKey key = group_key(q, t.physical_tile, s);
      auto [it, created] = groups.try_emplace(key.name);
      if (created) {
        it->second.dimensions = key.dimensions;
        // The first offset must be seeded from the sample that creates the group. Left at 0, it
        // would win every later min, and a group starting at 20 would report 0.
        it->second.first = offset;
      }
      Acc& a = it->second;
      a.durations.push_back(d);
      a.tiles.insert(t.physical_tile);
      a.phases.insert({step_of(s).phase, step_of(s).epoch});
      a.intervals.emplace_back(offset, offset + d);
      a.work += d;
      a.first = std::min(a.first, offset);
      a.last = std::max(a.last, offset + d);
      // Candidates hold pointers into the report, which stays alive and unchanged until the
      // records are built below.
      if (q.sample_limit) candidates.push_back({t.physical_tile, offset, d, &s});
    }
  }
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);
  for (auto& [name, a] : groups) {
    std::sort(a.durations.begin(), a.durations.end());
    GroupSummary g;
    g.name = name;
    g.dimensions = a.dimensions;
    g.sample_count = a.durations.size();
    g.tile_count = a.tiles.size();
    g.phase_count = a.phases.size();
    g.phase_cycles = union_length(a.intervals);
    g.phase_ms = cycles_to_ms(g.phase_cycles, report.clock_hz);
    g.work_cycles = a.work;
    g.average_active_tiles = g.phase_cycles ? double(a.work) / double(g.phase_cycles) : 0.0;
    // No zero check is needed: a group is created only together with its first sample. The same
    // holds for taking the last duration as the maximum.
    g.mean_cycles = double(a.work) / double(g.sample_count);
    g.p50_cycles = percentile(a.durations, 50);
    g.p95_cycles = percentile(a.durations, 95);
    g.maximum_cycles = a.durations.back();
    g.first_offset = a.first;
    g.last_offset = a.last;
    result.groups.push_back(g);
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](auto& a, auto& b) { return compare_groups(a, b, q.sort_by); });
  // Resizing only when the list is too long matters, as resize would otherwise add empty groups.
  if (q.limit && result.groups.size() > *q.limit) result.groups.resize(*q.limit);
  // Longest first, then lower tile, then lower offset. Samples equal in all three keep report
  // order because the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Cand& a, const Cand& b) {
    if (a.duration != b.duration) return a.duration > b.duration;
    if (a.tile != b.tile) return a.tile < b.tile;
    return a.offset < b.offset;
  });
  for (std::size_t i = 0; i < candidates.size() && i < q.sample_limit; ++i)
    result.samples.push_back(sample_record(candidates[i].tile, candidates[i].offset, candidates[i].duration,
                                           *candidates[i].sample));
  return result;
}

// Compares the fields the walk has to gather or derive from its accumulators. A differing group is
// reported under its name through the trace.
void expect_same(const QueryReport& got, const QueryReport& want) {
  EXPECT_EQ(got.tile_count, want.tile_count);
  EXPECT_EQ(got.sample_count, want.sample_count);
  EXPECT_EQ(got.matched_sample_count, want.matched_sample_count);
  EXPECT_EQ(got.profile_span_cycles, want.profile_span_cycles);
  // A size mismatch leaves the function here, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(got.groups.size(), want.groups.size());
  for (std::size_t i = 0; i < got.groups.size(); ++i) {
    const auto& a = got.groups[i];
    const auto& b = want.groups[i];
    SCOPED_TRACE(b.name);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dimensions, b.dimensions);
    EXPECT_EQ(a.sample_count, b.sample_count);
    EXPECT_EQ(a.tile_count, b.tile_count);
    EXPECT_EQ(a.phase_count, b.phase_count);
    EXPECT_EQ(a.phase_cycles, b.phase_cycles);
    EXPECT_EQ(a.work_cycles, b.work_cycles);
    // Exact equality of doubles is intended: both sides divide the same integers once, so the
    // results must be identical.
    EXPECT_EQ(a.mean_cycles, b.mean_cycles);
    EXPECT_EQ(a.average_active_tiles, b.average_active_tiles);
    EXPECT_EQ(a.p50_cycles, b.p50_cycles);
    EXPECT_EQ(a.p95_cycles, b.p95_cycles);
    EXPECT_EQ(a.maximum_cycles, b.maximum_cycles);
    EXPECT_EQ(a.first_offset, b.first_offset);
    EXPECT_EQ(a.last_offset, b.last_offset);
  }
  ASSERT_EQ(got.samples.size(), want.samples.size());
  for (std::size_t i = 0; i < got.samples.size(); ++i) {
    EXPECT_EQ(got.samples[i].physical_tile, want.samples[i].physical_tile);
    EXPECT_EQ(got.samples[i].offset, want.samples[i].offset);
    EXPECT_EQ(got.samples[i].duration, want.samples[i].duration);
    EXPECT_EQ(got.samples[i].operation, want.samples[i].operation);
  }
}

// Each of the 60 rounds builds one report and tries eight random queries on it. The fixed seed
// makes the sequence of raw random numbers repeatable.
TEST(Query, AgreesWithLiteralAlgorithmOnRandomReports) {
  std::mt19937 random(7);
  // Returns a value from 0 to n − 1; n must not be 0.
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int round = 0; round < 60; ++round) {
    // A few shared steps, reused across tiles, plus some unshared copies.
    std::vector<std::shared_ptr<const tarn_package::ProfileStep>> steps;
    // Twelve steps drawn from few values make equal content in separate objects likely, so steps
    // often share a group, a phase or both.
    for (int i = 0; i < 12; ++i)
      steps.push_back(step(StepSpec{.kind = static_cast<Kind>(pick(4)),
                                    .operation = "op" + std::to_string(pick(5)),
                                    .kernel = pick(4) == 0 ? "" : "k" + std::to_string(pick(4)),
                                    .phase = pick(4),
                                    .epoch = pick(2),
                                    .metadata = {{"m", std::to_string(pick(3))}}}));
    std::vector<tarn_package::TileProfile> tiles;
    std::uint32_t tile_count = 1 + pick(6);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
      std::vector<tarn_package::CycleSample> samples;
      // Every third round starts its tiles near the 32-bit wrap, between 256 cycles before it and
      // 255 after: adding 300 to 0xFFFFFF00 gives 44. Tiles of one report can thus start on either
      // side of the wrap.
      std::uint32_t cycle = round % 3 == 0 ? 0xFFFFFF00u + pick(512) : pick(1000);
      // Some rounds make groups large enough that selection is not a plain sort.
      std::uint32_t count = round % 5 == 4 ? 200 + pick(400) : pick(20);
      for (std::uint32_t i = 0; i < count; ++i) {
        // At least one sample in five on average has length 0, which counts as a sample but covers
        // no cycles.
        std::uint32_t length = pick(5) == 0 ? 0 : pick(300);
        auto chosen = steps[pick(steps.size())];
        // The walk remembers facts by step address, so a copy is a new step to it, yet must still
        // reach the same group and must not count its phase twice.
        if (pick(4) == 0) chosen = tarn_package::share_step(*chosen);  // equal step, other object
        // Stepping back by up to 199 cycles makes samples of one tile overlap and arrive unsorted,
        // which the interval merging has to cope with.
        if (pick(10) == 0) cycle -= pick(200);  // out of order
        samples.push_back(sample(chosen, cycle, cycle + length));
        // The gap is 0 to 98 cycles and often 0, so touching and separated intervals both occur.
        cycle += length + pick(3) * pick(50);
      }
      // Only four ids exist, so a report with five or six tiles is certain to repeat one.
      tiles.push_back(tile(pick(4), std::move(samples)));  // physical tiles may repeat
    }
    ProfileReport r = report(std::move(tiles));
    for (int variant = 0; variant < 8; ++variant) {
      Query q;
      // Filters and limits are each set only some of the time, so queries with none, one or
      // several of them together all come up.
      q.group_by = static_cast<GroupBy>(pick(6));
      q.sort_by = static_cast<SortBy>(pick(5));
      if (q.group_by == GroupBy::Metadata && pick(2)) q.metadata_key = "m";
      if (pick(4) == 0) q.kind = static_cast<StepKind>(pick(4));
      // The two ids may be equal, or absent from the report, in which case nothing may match.
      if (pick(4) == 0) q.tiles = {pick(4), pick(4)};
      if (pick(4) == 0) q.phases = {pick(4)};
      if (pick(5) == 0) q.at_offset = pick(3000);
      if (pick(5) == 0) q.metadata = {{"m", std::to_string(pick(3))}};
      // Values from 0 to 4 include the limit that drops every group.
      if (pick(3) == 0) q.limit = pick(5);
      if (pick(2) == 0) q.sample_limit = pick(8);
      SCOPED_TRACE(testing::Message() << "round " << round << " variant " << variant);
      // The sequential result is checked against the reference first and then serves as the
      // expected value for the split runs.
      const QueryReport sequential = query(r, q);
      expect_same(sequential, reference_query(r, q));
      // Two walks sharing the tiles give the very same report.
      const std::string expected = pretty_json(sequential);
      // Comparing the printed text demands identical order as well as identical values, so neither
      // may depend on which walk met a group first.
      EXPECT_EQ(pretty_json(detail::query(r, q, 0)), expected);
      EXPECT_EQ(pretty_json(detail::query(r, q, 1)), expected);
    }
  }
}

}  // namespace
}  // namespace tarn_profile
