// sample_rows_by_step: the selected samples as rows ordered by step id,
// then tile, then position, whatever order the ids were handed out in;
// each step numbered once per sample in report order; offsets and
// durations as queries compute them (wrapped counters included); the
// counts the planner's statistics are made from; and a filter applied
// alike by both walks over the samples.
#include "export_internal/sample_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "export_internal/selected_samples.h"
#include "report_fixture.h"

namespace tarn_profile::export_internal {
namespace {

namespace fixture = tarn_profile_testing;

// Hands out the ids the test chose per step, and remembers every call.
class ChosenNumbers final : public StepNumbering {
 public:
  explicit ChosenNumbers(std::map<const ProfileStep*, std::int64_t> ids) : ids_(std::move(ids)) {}
  std::int64_t number(const SelectedSample& sample) override {
    calls.emplace_back(sample.tile_index, sample.index_in_tile);
    return ids_.at(sample.step);
  }
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // tile index, index in tile

 private:
  std::map<const ProfileStep*, std::int64_t> ids_;
};

struct Row {
  std::uint32_t step_id, tile_index, index_in_tile;
  std::uint64_t offset_cycles;
  std::uint32_t duration_cycles;
  bool operator==(const Row&) const = default;
};

std::vector<Row> plain(const SampleRows& rows) {
  std::vector<Row> out;
  for (const SampleRow& row : rows.rows)
    out.push_back({row.step_id, row.tile_index, row.index_in_tile, row.offset_cycles, row.duration_cycles});
  return out;
}

// Tile 0 starts the counter at 1000; tile 1 started 100 cycles earlier and
// its last sample wraps past 2^32.
struct Fixture {
  std::shared_ptr<const ProfileStep> a = fixture::step({.kernel = "ka"});
  std::shared_ptr<const ProfileStep> b = fixture::step({.kernel = "kb"});
  std::shared_ptr<const ProfileStep> c = fixture::step({.kernel = "kc"});
  ProfileReport report = fixture::report({
      fixture::tile(10, {fixture::sample(a, 1000, 1010), fixture::sample(b, 1010, 1030), fixture::sample(a, 1030, 1060),
                         fixture::sample(c, 1060, 1100)}),
      fixture::tile(11, {fixture::sample(b, 900, 950), fixture::sample(a, 950, 0xfffffff0),
                         fixture::sample(c, 0xfffffff0, 0x10)}),
  });
};

TEST(SampleRows, OrderedByStepThenTileThenPosition) {
  Fixture f;
  // Ids not in first-seen order: c first, then a, with a gap before b.
  ChosenNumbers numbers({{f.a.get(), 2}, {f.b.get(), 5}, {f.c.get(), 1}});
  const SampleRows rows = sample_rows_by_step(f.report, Query{}, numbers);
  const std::uint64_t wrapped_offset = 0xfffffff0u - 900;
  EXPECT_EQ(plain(rows), (std::vector<Row>{
                             {1, 0, 3, 160, 40},
                             {1, 1, 2, wrapped_offset, 0x20},
                             {2, 0, 0, 100, 10},
                             {2, 0, 2, 130, 30},
                             {2, 1, 1, 50, 0xfffffff0u - 950},
                             {5, 0, 1, 110, 20},
                             {5, 1, 0, 0, 50},
                         }));
  EXPECT_EQ(rows.step_count, 3u);
  EXPECT_EQ(rows.step_tile_runs, 6u);
  // One call per sample, in report order.
  EXPECT_EQ(numbers.calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}}));
}

TEST(SampleRows, AFilterSelectsTheSameSamplesInBothWalks) {
  Fixture f;
  ChosenNumbers numbers({{f.a.get(), 1}, {f.b.get(), 2}, {f.c.get(), 3}});
  Query selection;
  selection.tiles = {11};
  const SampleRows rows = sample_rows_by_step(f.report, selection, numbers);
  EXPECT_EQ(plain(rows), (std::vector<Row>{
                             {1, 1, 1, 50, 0xfffffff0u - 950},
                             {2, 1, 0, 0, 50},
                             {3, 1, 2, 0xfffffff0u - 900, 0x20},
                         }));
  EXPECT_EQ(rows.step_count, 3u);
  EXPECT_EQ(rows.step_tile_runs, 3u);
  EXPECT_EQ(numbers.calls.size(), 3u);
}

TEST(SampleRows, NothingSelected) {
  Fixture f;
  ChosenNumbers numbers({});
  Query selection;
  selection.tiles = {99};
  const SampleRows rows = sample_rows_by_step(f.report, selection, numbers);
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(rows.step_count, 0u);
  EXPECT_EQ(rows.step_tile_runs, 0u);
  EXPECT_TRUE(numbers.calls.empty());
  EXPECT_TRUE(sample_rows_by_step(ProfileReport{}, Query{}, numbers).rows.empty());
}

}  // namespace
}  // namespace tarn_profile::export_internal
