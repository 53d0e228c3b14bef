// Framing tile images and filling the transport with one batch: pure
// functions over host memory, checked without a device. The device's view
// of whole loads is in loader_test.cc.
#include <gtest/gtest.h>

#include <cstring>

#include "loader.h"

namespace tarn_driver {
namespace {

using namespace loader_constants;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST(FrameTile, FrameLayout) {
  EXPECT_EQ(frame_tile(3, {}).error().display(), "invalid device data: cannot frame empty tile image");

  std::vector<std::uint8_t> image(frame_payload + 1);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto framed = frame_tile(9, image);
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 2 * frame_size);
  for (std::uint32_t f = 0; f < 2; ++f) {
    std::size_t base = f * frame_size;
    EXPECT_EQ(u32_at(*framed, base), f);
    EXPECT_EQ(u32_at(*framed, base + 4), 9u);
    EXPECT_EQ(u32_at(*framed, base + 8), f == 1 ? last_frame_flag : 0u);
    EXPECT_EQ(u32_at(*framed, base + 12), 0u);
    for (std::size_t i = 1008; i < 1024; ++i) EXPECT_EQ((*framed)[base + i], 0xFF) << f << " " << i;
  }
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + frame_payload, framed->begin() + 16));
  EXPECT_EQ((*framed)[frame_size + 16], image.back());
  // The last frame carries the remaining byte, then zeros.
  for (std::size_t i = frame_size + 17; i < frame_size + 1008; ++i) ASSERT_EQ((*framed)[i], 0) << i;
  EXPECT_EQ(frame_tile(0, std::vector<std::uint8_t>(frame_payload))->size(), frame_size);
}

tarn_package::Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_bytes,
                              std::uint8_t seed) {
  tarn_package::Segment result{.address = address, .memory_size = memory_size};
  Bytes data;
  for (std::size_t i = 0; i < data_bytes; ++i) data.push_back(static_cast<std::uint8_t>(seed + i * 3));
  result.data = std::move(data);
  return result;
}

tarn_package::TileImage tile(std::uint32_t physical, std::vector<tarn_package::Segment> segments) {
  return {.physical_tile = physical, .entry_point = secondary_loader_address,
          .command_address = secondary_loader_address, .diagnostic_address = secondary_loader_address,
          .segments = std::move(segments)};
}

// The framed form of a tile as the loader must send it: its rebuilt image,
// padded to the smallest image, through frame_tile.
Bytes expected_frames(const tarn_package::TileImage& t) {
  tarn_package::Application app;
  app.tiles = {t};
  auto image = app.tile_image(t.physical_tile);
  EXPECT_TRUE(image);
  if (image->size() < min_tile_image_size) image->resize(min_tile_image_size, 0);
  return frame_tile(t.physical_tile, *image).value();
}

// The descriptors, the images back to back from 0x1000, and zeros
// everywhere else, whatever the transport held before. The segments are
// written straight into the frames: a gap between segments, data shorter
// than its memory size and pieces that straddle frames must come out as
// frame_tile of the rebuilt image.
TEST(FillTransportBatch, DescriptorsAndFramedImages) {
  const std::vector<tarn_package::TileImage> tiles = {
      tile(40, {segment(secondary_loader_address, 64, 64, 1)}),
      // Out of address order, a gap, a piece across a frame boundary, and a
      // segment longer in memory than in data; 0x5000 bytes: 21 frames.
      tile(7, {segment(secondary_loader_address + 0x4000, 0x1000, 700, 9),
               segment(secondary_loader_address, 1500, 1500, 5), segment(secondary_loader_address + 900, 0, 0, 0)}),
      tile(41, {segment(secondary_loader_address, 16, 0, 0)}),
  };
  Bytes transport(descriptor_area + 80 * frame_size, 0xEE);
  auto used = fill_transport_batch(transport, tiles);
  ASSERT_TRUE(used) << used.error().display();

  std::size_t cursor = descriptor_area;
  for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
    Bytes frames = expected_frames(tiles[slot]);
    EXPECT_EQ(u32_at(transport, 8 * slot), cursor) << slot;
    EXPECT_EQ(u32_at(transport, 8 * slot + 4), frames.size() / frame_size) << slot;
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), transport.begin() + static_cast<std::ptrdiff_t>(cursor)))
        << "slot " << slot;
    cursor += frames.size();
  }
  EXPECT_EQ(u32_at(transport, 4), 17u);  // 64 bytes, padded to 0x4134
  EXPECT_EQ(u32_at(transport, 12), 21u);
  EXPECT_EQ(*used, cursor);
  for (std::size_t at = 8 * tiles.size(); at < descriptor_area; ++at) ASSERT_EQ(transport[at], 0) << at;
  for (std::size_t at = cursor; at < transport.size(); ++at) ASSERT_EQ(transport[at], 0) << at;
}

TEST(FillTransportBatch, TilesTheSecondaryLoaderCannotTake) {
  const std::uint32_t largest = max_frames * frame_payload;
  struct Case {
    tarn_package::TileImage tile;
    std::size_t transport_frames;
    std::string result;  // the bytes used, or the error
  };
  const Case cases[] = {
      {tile(5, {}), 700, "invalid device data: tile 5 begins at None, not secondary-loader address 0x4c010"},
      {tile(6, {segment(0x4C000, 16, 16, 0)}), 700,
       "invalid device data: tile 6 begins at Some(311296), not secondary-loader address 0x4c010"},
      {tile(7, {segment(secondary_loader_address, largest, 16, 0)}), 700,
       std::to_string(descriptor_area + max_frames * frame_size)},
      {tile(8, {segment(secondary_loader_address, largest + 1, 16, 0)}), 700,
       "invalid device data: tile 8 application image needs 644 frames, but the secondary loader accepts at most "
       "643; image ends beyond 0xe7bb0"},
      // The transport holds exactly the image, or one frame too few.
      {tile(9, {segment(secondary_loader_address, 64, 64, 0)}), 17, std::to_string(descriptor_area + 17 * frame_size)},
      {tile(9, {segment(secondary_loader_address, 64, 64, 0)}), 16,
       "invalid device data: tile batch exceeds transport"},
  };
  for (const Case& c : cases) {
    Bytes transport(descriptor_area + c.transport_frames * frame_size);
    auto used = fill_transport_batch(transport, {&c.tile, 1});
    EXPECT_EQ(used ? std::to_string(*used) : used.error().display(), c.result);
  }
}

}  // namespace
}  // namespace tarn_driver
