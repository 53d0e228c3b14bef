// Application::tile_image: one contiguous memory image per tile.
//
// The image starts at the tile's lowest segment address (the load base),
// runs to the furthest segment end, holds each segment's data at its place
// and zeros everywhere else. `tile_image_layout` works out that placement
// once (load base, length, each segment's offset) and `tile_image` fills a
// zeroed buffer from it; the loader instead lays out each tile it walks
// (tile_image.h) and writes the pieces straight into its transport. On a validated application every piece lies inside the
// image; the bounds are still checked so that an unvalidated one cannot
// make a writer go outside it.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "application.h"
#include "tarn_support.h"
#include "tile_image.h"

namespace tarn_package {

std::optional<std::uint32_t> tile_load_base(const TileImage& tile) {
  if (tile.segments.empty()) return std::nullopt;
  std::uint32_t base = tile.segments.front().address;
  for (const auto& segment : tile.segments) base = std::min(base, segment.address);
  return base;
}

PackageResult<TileImageLayout> tile_image_layout(const TileImage& tile, std::uint32_t load_base) {
  TileImageLayout layout;
  layout.load_base = load_base;
  for (const auto& segment : tile.segments) {
    std::uint32_t end = segment.address - load_base + segment.memory_size;  // 32-bit arithmetic
    layout.size = std::max<std::uint64_t>(layout.size, end);
  }

  if (tarn_log::enabled(tarn_log::Level::Trace, "tarn_package"))
    tarn_log::emit(tarn_log::Level::Trace, "tarn_package", "reconstructing tile image",
                   {tarn_log::display("physical_tile", tile.physical_tile),
                    tarn_log::display("load_base", "0x" + tarn_support::hex(load_base)),
                    tarn_log::display("image_bytes", layout.size)});

  layout.pieces.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) {
    std::uint64_t offset = segment.address - load_base;
    if (segment.data.size() > layout.size || offset > layout.size - segment.data.size())
      return std::unexpected(PackageError::invalid(fmt::format("segment at 0x{} on tile {} does not fit its image",
                                                               tarn_support::hex(segment.address), tile.physical_tile)));
    if (!segment.data.empty()) layout.pieces.push_back({offset, &segment.data});
  }
  return layout;
}

PackageResult<TileImageLayout> Application::tile_image_layout(std::uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  auto load_base = tile_load_base(*tile);
  if (!load_base) return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  return tarn_package::tile_image_layout(*tile, *load_base);
}

PackageResult<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  auto layout = tile_image_layout(physical_tile);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::vector<std::uint8_t> image(layout->size, 0);
  for (const auto& piece : layout->pieces) std::memcpy(image.data() + piece.offset, piece.bytes->data(), piece.bytes->size());
  return image;
}

}  // namespace tarn_package
