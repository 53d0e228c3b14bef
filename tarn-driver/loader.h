// Loader: puts an application's tiles onto a configured device.
//
// Two stages. First the hardware autoloader receives a small secondary
// bootloader (taken from the load segment at 0x4C000 of a bootloader ELF
// file) through its data port, in two transfers. Then the secondary
// bootloader pulls the tile images from a host transport buffer, 64 tiles
// per batch, each batch handed over by writing mark 1 into HSP_MARK and
// confirmed by the device clearing it.
//
// Transport layout for one batch (little-endian):
//   0x000 + 8*s   u32  slot s: byte offset of the tile's framed image
//   0x004 + 8*s   u32  slot s: its length in 1 KiB frames
//   0x200..0x1000      zero
//   0x1000...          the framed images of slots 0..63, back to back
// A frame is 1024 bytes: frame number, physical tile, flags (0x08000000 on
// the last frame), a zero word, 992 image bytes, and 16 bytes of 0xFF.
//
// After the last batch the whole transport is filled with 0xFF (the execute
// sentinel) and handed over with mark 1; the final mark then completes the
// application's initial synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device.h"
#include "tarn_package.h"

namespace tarn_driver {

namespace loader_constants {
constexpr std::uint32_t bootloader_address = 0x4C000;
constexpr std::size_t descriptor_area = 0x1000;  // also the largest bootloader image
constexpr std::size_t bootloader_alignment = 1024;
constexpr std::size_t tiles_per_batch = 64;
constexpr std::size_t max_tiles = 2048;
constexpr std::size_t transport_size = 0x2842000;
constexpr std::uint32_t transport_buffer_index = 0;
constexpr std::uint32_t secondary_loader_address = 0x4C010;
constexpr std::size_t min_tile_image_size = 0x4134;
constexpr std::size_t frame_payload = 992;
constexpr std::size_t frame_size = 1024;
constexpr std::size_t max_frames = 643;
constexpr std::uint32_t last_frame_flag = 0x08000000;
constexpr std::uint32_t secondary_loader_end = 0xE7BB0;
}  // namespace loader_constants

class Loader {
 public:
  // Takes the bootloader image out of `bootloader_elf` and pads it to a
  // whole number of KiB. The load waits for the device with `limits`.
  static Result<Loader> create(const Device& device, std::span<const std::uint8_t> bootloader_elf,
                               DeviceLimits limits = {});

  // Streams the bootloader through the autoloader and starts it for
  // `tile_count` tiles.
  Result<> install_bootloader(std::size_t tile_count) const;

  // Validates `app`, installs the bootloader, loads every tile in batches and
  // completes the initial synchronisation with `final_mark` (or the number
  // of batches when it is 0).
  Result<> load(const tarn_package::Application& app, std::uint32_t final_mark) const;
  // The same for an application that is known to be valid already.
  Result<> load(const tarn_package::ValidatedApplication& app, std::uint32_t final_mark) const;

  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
  const DeviceLimits& limits() const { return limits_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader, DeviceLimits limits)
      : device_(&device), bootloader_(std::move(bootloader)), limits_(limits) {}
  Result<> load_valid(const tarn_package::Application& app, std::uint32_t final_mark) const;
  // Mark 1 hands the filled transport over; the device clears it when it
  // has taken the batch.
  Result<> hand_over_batch(std::size_t batch, std::size_t first_tile, std::size_t transport_bytes) const;
  // The execute sentinel (the transport filled with 0xFF, taken with mark
  // 1), then the final mark.
  Result<> execute(std::span<std::uint8_t> transport, std::size_t tile_count, std::uint32_t final_mark) const;

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
  DeviceLimits limits_;
};

// --- Framing (tile_framing.cc) -------------------------------------------------

// The framed form of one tile image: ceil(size / 992) frames of 1024 bytes.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// Clears `transport` and fills it with one batch: the descriptors of
// `tiles` (at most 64, slot order) and their framed images from 0x1000 on.
// Returns the bytes used, the descriptor area included. Each tile must
// begin at the secondary-loader address and fit 643 frames.
Result<std::size_t> fill_transport_batch(std::span<std::uint8_t> transport,
                                         std::span<const tarn_package::TileImage> tiles);

}  // namespace tarn_driver
