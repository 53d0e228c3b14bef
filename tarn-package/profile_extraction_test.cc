// Application::profile_report: the counters of each profiled tile found
// through the layout of the runtime output (bases of earlier output
// bindings, the slice of each tile, the plans' order), stored unchanged
// even where a counter wrapped, and each of its errors, including every
// truncated output.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "package_builder.h"

namespace tarn_package {
namespace {

namespace builder = tarn_package_builder;

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Outputs A (16 bytes), then "profile.cycles" with tile 7's slice at offset
// 8 of 12 bytes, then a large binding B; a plan of two steps for tile 7.
Application extraction_application() {
  Application app = builder::minimal_application();
  app.tiles.push_back(TileImage{7, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, {}, 0}}});
  app.outputs = {Binding{"A", "u8", {16}, {RegionSlice{0, 0x4c000, 0, 16}}},
                 Binding{"profile.cycles", "u32", {3}, {RegionSlice{7, 0x4c010, 8, 12}}},
                 Binding{"B", "u8", {4096}, {RegionSlice{0, 0x4c000, 0, 4096}}}};
  app.profile_tiles = {TileProfilePlan{7, {builder::make_step(0, ProfileStepKind::Compute, "mm", "k1"),
                                           builder::make_step(1, ProfileStepKind::Exchange, "send", "")}}};
  return app;
}

TEST(ProfileExtraction, ReadsCountersThroughEarlierOutputs) {
  Application app = extraction_application();
  ASSERT_TRUE(app.validate());
  std::vector<std::uint8_t> output(36, 0xee);
  put_u32(output, 24, 0x10);
  put_u32(output, 28, 0x30);
  put_u32(output, 32, 0x20);  // smaller than the one before: kept as is
  auto report = app.profile_report(output, 1500000000);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->clock_hz, 1500000000u);
  ASSERT_EQ(report->tiles.size(), 1u);
  const TileProfile& tile = report->tiles[0];
  EXPECT_EQ(tile.physical_tile, 7u);
  ASSERT_EQ(tile.samples.size(), 2u);
  EXPECT_EQ(tile.samples[0], (CycleSample{share_step(app.profile_tiles[0].steps[0]), 16, 48}));
  EXPECT_EQ(tile.samples[1], (CycleSample{share_step(app.profile_tiles[0].steps[1]), 48, 32}));

  // Exactly long enough succeeds; one byte short does not.
  output.resize(35);
  auto short_output = app.profile_report(output, 1);
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error().message, "profile binding exceeds runtime output");
}

TEST(ProfileExtraction, PlansAndSlices) {
  {
    Application app = extraction_application();
    app.profile_tiles[0].steps.clear();  // no steps: a 4-byte slice, no samples
    app.outputs[1].slices[0].size = 4;
    auto report = app.profile_report(std::vector<std::uint8_t>(28), 5);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->tiles.size(), 1u);
    EXPECT_TRUE(report->tiles[0].samples.empty());
  }
  {
    Application app = extraction_application();
    app.profile_tiles.clear();  // the binding but no plans
    auto report = app.profile_report({}, 5);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->tiles.empty());
  }
  {
    Application app = extraction_application();  // the last slice for a tile wins
    app.outputs[1].slices.insert(app.outputs[1].slices.begin(), RegionSlice{7, 0x4c010, 100, 8});
    app.outputs[1].slices.push_back(RegionSlice{9, 0x4c010, 1000, 4});  // no plan: ignored
    std::vector<std::uint8_t> output(1004, 0);
    put_u32(output, 24, 1);
    auto report = app.profile_report(output, 5);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 1u);
  }
}

TEST(ProfileExtraction, Errors) {
  struct Case {
    const char* name;
    std::function<void(Application&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"no profile binding", [](Application& a) { a.outputs[1].name = "cycles"; },
       "application has no cycle profile binding"},
      {"no slice for the tile", [](Application& a) { a.outputs[1].slices[0].tile = 0; },
       "cycle profile has no slice for tile 7"},
      {"8 bytes for 2 steps", [](Application& a) { a.outputs[1].slices[0].size = 8; },
       "cycle profile slice for tile 7 has size 8, expected 12"},
      {"base overflows",
       [](Application& a) {
         a.outputs.insert(a.outputs.begin(), Binding{"huge", "", {}, {RegionSlice{0, 0, ~std::uint64_t{0} - 4, 4}}});
         a.outputs.insert(a.outputs.begin(), Binding{"small", "", {}, {RegionSlice{0, 0, 0, 16}}});
       },
       "output binding size overflow"},
      {"offset overflows", [](Application& a) { a.outputs[1].slices[0].file_offset = ~std::uint64_t{0} - 8; },
       "profile output offset overflow"},
      {"range overflows", [](Application& a) { a.outputs[1].slices[0].file_offset = ~std::uint64_t{0} - 20; },
       "profile output range overflow"},
      {"range past the output", [](Application& a) { a.outputs[1].slices[0].file_offset = 9; },
       "profile binding exceeds runtime output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = extraction_application();
    c.edit(app);
    auto report = app.profile_report(std::vector<std::uint8_t>(36, 0), 1);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind, PackageErrorKind::Invalid);
    EXPECT_EQ(report.error().message, c.message);
  }
}

// Every prefix of a runtime output short of the last counter fails with the
// same error, even when it holds all of one tile's counters: no report is
// made from part of a run.
TEST(ProfileExtraction, EveryTruncatedOutputFails) {
  Application app = extraction_application();
  app.tiles.push_back(TileImage{9, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, {}, 0}}});
  app.outputs[1].slices.push_back(RegionSlice{9, 0x4c010, 0, 8});
  app.profile_tiles.push_back(TileProfilePlan{9, {builder::make_step(0, ProfileStepKind::Idle)}});
  std::vector<std::uint8_t> output(36);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i);
  auto whole = app.profile_report(output, 1);
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_EQ(whole->tiles.size(), 2u);
  for (std::size_t size = 0; size < output.size(); ++size) {
    auto report = app.profile_report(std::span(output).first(size), 1);
    ASSERT_FALSE(report) << "prefix of " << size << " bytes";
    EXPECT_EQ(report.error().display(), "invalid package: profile binding exceeds runtime output") << size;
  }
}

// Three plans whose slices the binding lists in another order, at offsets
// of their own: the report follows the plans, each tile reading its own
// slice; a counter that wraps past 2^32 is kept as the device wrote it.
TEST(ProfileExtraction, TilesFollowThePlansAndReadTheirOwnSlices) {
  Application app = extraction_application();
  app.profile_tiles = {
      TileProfilePlan{9, {builder::make_step(0, ProfileStepKind::Idle, "idle", "")}},
      TileProfilePlan{7, app.profile_tiles[0].steps},
      TileProfilePlan{3, {}},
  };
  app.outputs[1].slices = {RegionSlice{7, 0x4c010, 8, 12}, RegionSlice{3, 0x4c010, 0, 4}, RegionSlice{9, 0x4c010, 20, 8}};
  // Base 16: tile 3 at 16, tile 7 at 24, tile 9 at 36.
  std::vector<std::uint8_t> output;
  put_u32(output, 16, 0xdead);
  put_u32(output, 24, 0xfffffff0);
  put_u32(output, 28, 0x10);  // wrapped
  put_u32(output, 32, 0x20);
  put_u32(output, 36, 1000);
  put_u32(output, 40, 900);
  auto report = app.profile_report(output, 7);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->tiles.size(), 3u);
  EXPECT_EQ(report->tiles[0].physical_tile, 9u);
  EXPECT_EQ(report->tiles[0].samples, (std::vector<CycleSample>{{share_step(app.profile_tiles[0].steps[0]), 1000, 900}}));
  EXPECT_EQ(report->tiles[1].physical_tile, 7u);
  EXPECT_EQ(report->tiles[1].samples, (std::vector<CycleSample>{{share_step(app.profile_tiles[1].steps[0]), 0xfffffff0, 0x10},
                                                                {share_step(app.profile_tiles[1].steps[1]), 0x10, 0x20}}));
  EXPECT_EQ(report->tiles[2].physical_tile, 3u);
  EXPECT_TRUE(report->tiles[2].samples.empty());
}

// Only a binding named exactly "profile.cycles" holds the counters, and
// the first one listed: a second binding of that name (or any binding
// after it) changes nothing.
TEST(ProfileExtraction, TheFirstBindingNamedExactlyProfileCycles) {
  for (const char* near_miss : {"Profile.cycles", "profile.cycles ", "profile.cycle", ""}) {
    SCOPED_TRACE(near_miss);
    Application app = extraction_application();
    app.outputs[1].name = near_miss;
    auto report = app.profile_report(std::vector<std::uint8_t>(64, 0), 1);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, "application has no cycle profile binding");
  }
  Application app = extraction_application();
  app.outputs.push_back(Binding{"profile.cycles", "u32", {3}, {RegionSlice{7, 0x4c010, 0, 8}}});
  std::vector<std::uint8_t> output(36, 0);
  put_u32(output, 24, 5);
  auto report = app.profile_report(output, 1);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->tiles.at(0).samples.at(0).start_cycle, 5u);
}

}  // namespace
}  // namespace tarn_package
