// Framing tile images and filling the transport with one batch of them.
//
// A load moves every byte of a package that may be gigabytes large, so it
// touches each byte once: a tile's image is never built on its own; its
// segment bytes are copied from the package (where the reader left them, in
// the file's mapping) straight into their frames in the transport, which is
// cleared before each batch so that gaps and padding are zero already. The
// package's pages are mapped one tile at a time and let go after it, so the
// load holds the transport and about one tile of the package in memory.
#include <algorithm>
#include <cstring>
#include <string>

#include "loader.h"
#include "tarn_support.h"

namespace tarn_driver {

using namespace loader_constants;

namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t frame_count(std::size_t image_size) { return (image_size + frame_payload - 1) / frame_payload; }

// Bytes of a tile image and where they go in it.
struct Piece {
  std::size_t offset;  // in the image; offset + bytes.size() <= the image size
  std::span<const std::uint8_t> bytes;
};

// Writes the frames of an image of `image_size` bytes into `out`, which
// holds exactly frame_count(image_size) frames and must be all zeros: the
// frame headers and tails, then each piece's bytes at its offset in the
// image, split across the frames' payloads. Image bytes no piece covers
// (gaps, the rest of a segment's memory size, padding) stay zero, and so do
// the headers' reserved words.
void frame_into(std::uint8_t* out, std::uint32_t physical_tile, std::size_t image_size, std::span<const Piece> pieces) {
  std::size_t frames = frame_count(image_size);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* frame = out + f * frame_size;
    put_u32(frame, static_cast<std::uint32_t>(f));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, f + 1 == frames ? last_frame_flag : 0);
    std::memset(frame + 16 + frame_payload, 0xFF, frame_size - 16 - frame_payload);
  }
  for (const auto& piece : pieces) {
    const std::uint8_t* from = piece.bytes.data();
    std::size_t left = piece.bytes.size();
    std::size_t frame = piece.offset / frame_payload, at = piece.offset % frame_payload;
    while (left > 0) {
      std::size_t length = std::min(left, frame_payload - at);
      std::memcpy(out + frame * frame_size + 16 + at, from, length);
      from += length;
      left -= length;
      ++frame;
      at = 0;
    }
  }
}

DriverError begins_elsewhere(const tarn_package::TileImage& tile, std::optional<std::uint32_t> load_base) {
  return DriverError::invalid("tile " + std::to_string(tile.physical_tile) + " begins at " +
                              (load_base ? "Some(" + std::to_string(*load_base) + ")" : std::string("None")) +
                              ", not secondary-loader address 0x" + tarn_support::hex(secondary_loader_address));
}

DriverError too_many_frames(const tarn_package::TileImage& tile, std::size_t frames) {
  return DriverError::invalid("tile " + std::to_string(tile.physical_tile) + " application image needs " +
                              std::to_string(frames) + " frames, but the secondary loader accepts at most " +
                              std::to_string(max_frames) + "; image ends beyond 0x" +
                              tarn_support::hex(secondary_loader_end));
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> framed(frame_count(image.size()) * frame_size);
  const Piece whole{0, image};
  frame_into(framed.data(), physical_tile, image.size(), {&whole, 1});
  return framed;
}

Result<std::size_t> fill_transport_batch(std::span<std::uint8_t> transport,
                                         std::span<const tarn_package::TileImage> tiles) {
  std::memset(transport.data(), 0, transport.size());
  std::size_t cursor = descriptor_area;
  std::vector<Piece> pieces;
  for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
    const tarn_package::TileImage& tile = tiles[slot];
    auto load_base = tarn_package::tile_load_base(tile);
    if (load_base != secondary_loader_address) return std::unexpected(begins_elsewhere(tile, load_base));
    auto layout = tarn_package::tile_image_layout(tile, *load_base);
    if (!layout) return std::unexpected(DriverError::package(tarn_support::as_error(layout.error())));
    std::size_t image_size = std::max<std::size_t>(layout->size, min_tile_image_size);
    std::size_t frames = frame_count(image_size);
    if (frames > max_frames) return std::unexpected(too_many_frames(tile, frames));
    std::size_t length = frames * frame_size;
    if (cursor > transport.size() || length > transport.size() - cursor)
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));

    put_u32(transport.data() + 8 * slot, static_cast<std::uint32_t>(cursor));
    put_u32(transport.data() + 8 * slot + 4, static_cast<std::uint32_t>(frames));
    pieces.clear();
    for (const auto& piece : layout->pieces) {
      piece.bytes->prefetch();
      pieces.push_back({piece.offset, piece.bytes->span()});
    }
    frame_into(transport.data() + cursor, tile.physical_tile, image_size, pieces);
    // This tile's bytes are not read again during the load: let their pages
    // go, so that the load holds one tile of the package at a time.
    for (const auto& piece : layout->pieces) piece.bytes->release();
    cursor += length;
  }
  return cursor;
}

}  // namespace tarn_driver
