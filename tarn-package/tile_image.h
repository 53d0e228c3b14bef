// Tile images from a tile's own segments.
//
// `Application::tile_image` and `Application::tile_image_layout` look a
// tile up by its physical number; a caller that already holds the tile (the
// loader walks the package's tiles in order) lays it out directly with
// these, without a search per tile, and works out its load base once.
#pragma once

#include <cstdint>
#include <optional>

#include "application.h"

namespace tarn_package {

// The tile's lowest segment address (zero-size segments included), or
// nothing when it has no segments.
std::optional<std::uint32_t> tile_load_base(const TileImage& tile);

// The layout of the tile's image from `load_base`, which must be
// tile_load_base(tile). Logs the TRACE event "reconstructing tile image";
// Invalid when a segment does not fit its image (only on an application
// that did not pass validation).
PackageResult<TileImageLayout> tile_image_layout(const TileImage& tile, std::uint32_t load_base);

}  // namespace tarn_package
