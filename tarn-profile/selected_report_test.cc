// The selection of a report keeps the tiles and samples a filter selects,
// in order, with their steps, and measures time from the whole report's
// origin.
#include "selected_report.h"

#include <gtest/gtest.h>

#include "report_fixture.h"

namespace tarn_profile {
namespace {

using tarn_package::ProfileStepKind;
using tarn_profile_testing::report;
using tarn_profile_testing::sample;
using tarn_profile_testing::step;
using tarn_profile_testing::tile;

TEST(SelectedReport, KeepsWhatTheFilterSelectsInOrder) {
  const auto mm = step({.operation = "layer0/mm", .kernel = "mm"});
  const auto add = step({.operation = "layer0/add", .kernel = "add"});
  const auto sync = step({.kind = ProfileStepKind::Synchronization, .operation = "sync", .kernel = ""});
  // Tile 4 starts first (the origin, 0xFFFFFF00: its counter wraps); tile 2
  // starts 0x200 cycles later.
  const ProfileReport original = report(
      {tile(2, {sample(mm, 0x100, 0x180), sample(sync, 0x180, 0x190), sample(add, 0x190, 0x200)}),
       tile(4, {sample(sync, 0xFFFFFF00, 0xFFFFFF80), sample(mm, 0xFFFFFF80, 0x10), sample(add, 0x10, 0x20)}),
       tile(7, {sample(sync, 0x300, 0x310)})},
      777);
  struct Case {
    const char* name;
    SampleFilter filter;
    std::vector<std::vector<CycleSample>> tiles;  // per tile kept, its samples
    std::vector<std::uint32_t> physical_tiles;
  };
  SampleFilter compute;
  compute.kind = StepKind::Compute;
  SampleFilter tiles_4_7;
  tiles_4_7.tiles = {4, 7};
  // Offsets [0x100, 0x210): tile 4's mm [0x80, 0x110) and add [0x110,
  // 0x120), tile 2's mm [0x200, 0x280), each kept whole.
  SampleFilter window;
  window.window = CycleWindow{0x100, 0x210};
  SampleFilter kernel_and_window = window;
  kernel_and_window.kernel = "mm";
  const auto& t2 = original.tiles[0].samples;
  const auto& t4 = original.tiles[1].samples;
  const Case cases[] = {
      {"everything", {}, {t2, t4, original.tiles[2].samples}, {2, 4, 7}},
      {"compute", compute, {{t2[0], t2[2]}, {t4[1], t4[2]}, {}}, {2, 4, 7}},
      {"tiles", tiles_4_7, {t4, original.tiles[2].samples}, {4, 7}},
      {"window", window, {{t2[0]}, {t4[1], t4[2]}, {}}, {2, 4, 7}},
      {"kernel and window", kernel_and_window, {{t2[0]}, {t4[1]}, {}}, {2, 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileReport selected = selected_report(original, c.filter);
    EXPECT_EQ(selected.clock_hz, 777u);
    ASSERT_EQ(selected.tiles.size(), c.tiles.size());
    for (std::size_t t = 0; t < c.tiles.size(); ++t) {
      EXPECT_EQ(selected.tiles[t].physical_tile, c.physical_tiles[t]);
      EXPECT_EQ(selected.tiles[t].samples, c.tiles[t]);
      for (std::size_t s = 0; s < c.tiles[t].size(); ++s)
        EXPECT_EQ(selected.tiles[t].samples[s].step, c.tiles[t][s].step) << "shares the step";
    }
  }
}

}  // namespace
}  // namespace tarn_profile
