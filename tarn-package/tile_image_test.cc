// Application::tile_image: layouts, the load base, zero fill, errors and
// the TRACE event.
#include <gtest/gtest.h>

#include <algorithm>

#include "package_builder.h"
#include "test_support.h"

namespace tarn_package {
namespace {

// Renumbers the minimal application's first tile to 3 and swaps in the given segments. Nothing is
// validated here, so a test can pass segments that validation would refuse.
Application with_segments(std::vector<Segment> segments) {
  Application app = tarn_package_builder::minimal_application();
  app.tiles.at(0).physical_tile = 3;
  app.tiles.at(0).segments = std::move(segments);
  return app;
}

// Counts upward from `first`, wrapping modulo 256, so a misplaced byte shows up in a comparison.
// For example, bytes(4, 9) is 9, 10, 11, 12.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> result(count);
  for (std::size_t i = 0; i < count; ++i) result[i] = static_cast<std::uint8_t>(first + i);
  return result;
}

TEST(TileImage, DataThenZerosUpToMemorySize) {
  testing::LogCapture log;
  Application app = with_segments({Segment{0x4c000, 0x100, bytes(0x10, 1), 0}});
  auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  std::vector<std::uint8_t> expected = bytes(0x10, 1);
  expected.resize(0x100, 0);
  EXPECT_EQ(*image, expected);
  // One image must log exactly once, although building it goes through the layout step first.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].level, tarn_log::Level::Trace);
  EXPECT_EQ(log.events[0].message, "reconstructing tile image");
  EXPECT_EQ(log.events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"physical_tile", "3"}, {"load_base", "0x4c000"}, {"image_bytes", "256"}}));
}

TEST(TileImage, GapsStayZeroAndOrderDoesNotMatter) {
  // The second segment holds 8 bytes of data in 16 bytes of memory, so the image ends at 0x4c110 -
  // 0x4c000 = 0x110 and its last 8 bytes are zero, as is the gap from 0x10 to 0x100.
  std::vector<Segment> segments{Segment{0x4c000, 0x10, bytes(0x10, 1), 0}, Segment{0x4c100, 0x10, bytes(0x8, 0x80), 0}};
  std::vector<std::uint8_t> expected(0x110, 0);
  std::copy_n(bytes(0x10, 1).begin(), 0x10, expected.begin());
  std::copy_n(bytes(0x8, 0x80).begin(), 0x8, expected.begin() + 0x100);
  auto forward = with_segments(segments).tile_image(3);
  std::reverse(segments.begin(), segments.end());
  auto backward = with_segments(segments).tile_image(3);
  ASSERT_TRUE(forward);
  ASSERT_TRUE(backward);
  EXPECT_EQ(*forward, expected);
  EXPECT_EQ(*backward, expected);
}

TEST(TileImage, ZeroSizeSegmentMovesTheLoadBaseDown) {
  testing::LogCapture log;
  // The empty segment adds no bytes but sets the base to 0x4c040. The image is then 0x4c110 -
  // 0x4c040 = 0xd0 bytes long, and the data starts at 0x4c100 - 0x4c040 = 0xc0.
  Application app = with_segments({Segment{0x4c100, 0x10, bytes(4, 9), 0}, Segment{0x4c040, 0, {}, 0}});
  auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 0xd0u);
  EXPECT_EQ((*image)[0xc0], 9);
  EXPECT_EQ(log.events.at(0).fields.at(1).second, "0x4c040");
}

TEST(TileImage, Errors) {
  Application app = with_segments({});
  // Tile 3 is found but has nothing to take a base from, whereas tile 4 below fails the lookup
  // itself.
  auto no_segments = app.tile_image(3);
  ASSERT_FALSE(no_segments);
  EXPECT_EQ(no_segments.error().display(), "invalid package: tile has no loadable segments");
  auto unknown = app.tile_image(4);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid package: unknown tile 4");
}

TEST(TileImage, UnvalidatedApplicationNeverWritesOutside) {
  // Data longer than its memory size, which validation would have refused.
  Application app = with_segments({Segment{0x4c000, 4, bytes(8, 1), 0}});
  // The memory size gives a 4-byte image, and the 8 data bytes exceed it, so the layout fails
  // before a buffer is allocated or copied into.
  auto image = app.tile_image(3);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, PackageErrorKind::Invalid);
}

// The layout describes the image without building it: the pieces are the
// application's own segment bytes at their offsets, empty segments left out.
TEST(TileImageLayout, PiecesAreTheSegmentsAtTheirOffsets) {
  // The base comes from the middle segment, which has no data. The first segment ends furthest, at
  // 0x4c120, so the size is 0x4c120 - 0x4c040 = 0xe0.
  Application app = with_segments({Segment{0x4c100, 0x20, bytes(0x18, 0x40), 0}, Segment{0x4c040, 0x10, {}, 0},
                                   Segment{0x4c050, 0x30, bytes(3, 7), 0}});
  auto layout = app.tile_image_layout(3);
  ASSERT_TRUE(layout) << layout.error().display();
  EXPECT_EQ(layout->load_base, 0x4c040u);
  EXPECT_EQ(layout->size, 0xe0u);
  const auto& segments = app.tiles.at(0).segments;
  ASSERT_EQ(layout->pieces.size(), 2u);
  // Pieces follow the order of the segments, not of their addresses, so offset 0xc0 comes before
  // 0x10.
  EXPECT_EQ(layout->pieces[0].offset, 0xc0u);
  // Compares addresses, not contents: a piece points into the application, so a layout must not
  // outlive it or a change to its segments.
  EXPECT_EQ(layout->pieces[0].bytes, &segments[0].data);
  EXPECT_EQ(layout->pieces[1].offset, 0x10u);
  EXPECT_EQ(layout->pieces[1].bytes, &segments[2].data);

  // The errors are tile_image's, whatever the fault.
  for (const auto& faulty : {with_segments({}), with_segments({Segment{0x4c000, 4, bytes(8, 1), 0}})}) {
    auto built = faulty.tile_image(3);
    auto described = faulty.tile_image_layout(3);
    ASSERT_FALSE(built);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().display(), built.error().display());
  }
  EXPECT_EQ(app.tile_image_layout(4).error().display(), "invalid package: unknown tile 4");
}

}  // namespace
}  // namespace tarn_package
