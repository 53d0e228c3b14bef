// Application::tile_image: one contiguous memory image per tile.
//
// The image starts at the tile's lowest segment address (the load base),
// runs to the furthest segment end, holds each segment's data at its place
// and zeros everywhere else. On a validated application every copy lies
// inside the image; the bounds are still checked so that an unvalidated
// one cannot make us write outside it.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "application.h"
#include "tarn_support.h"

namespace tarn_package {

PackageResult<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  std::uint32_t load_base = tile->segments.front().address;
  for (const auto& segment : tile->segments) load_base = std::min(load_base, segment.address);
  std::uint64_t length = 0;
  for (const auto& segment : tile->segments) {
    std::uint32_t end = segment.address - load_base + segment.memory_size;  // 32-bit arithmetic
    length = std::max<std::uint64_t>(length, end);
  }

  std::vector<std::uint8_t> image(length, 0);
  if (tarn_log::enabled(tarn_log::Level::Trace, "tarn_package"))
    tarn_log::emit(tarn_log::Level::Trace, "tarn_package", "reconstructing tile image",
                   {tarn_log::display("physical_tile", physical_tile),
                    tarn_log::display("load_base", "0x" + tarn_support::hex(load_base)),
                    tarn_log::display("image_bytes", length)});

  for (const auto& segment : tile->segments) {
    std::uint64_t offset = segment.address - load_base;
    if (segment.data.size() > length || offset > length - segment.data.size())
      return std::unexpected(PackageError::invalid(
          fmt::format("segment at 0x{} on tile {} does not fit its image", tarn_support::hex(segment.address), physical_tile)));
    if (!segment.data.empty()) std::memcpy(image.data() + offset, segment.data.data(), segment.data.size());
  }
  return image;
}

}  // namespace tarn_package
