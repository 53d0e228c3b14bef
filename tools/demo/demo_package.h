// The demo application: what the road on the simulated device loads and
// runs. Everything is deterministic so the demo's outputs can be compared
// byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn_package.h"

namespace tarn_demo {

// Where each tile image begins: the secondary loader's address.
inline constexpr std::uint32_t tile_image_address = 0x4C010;

// A small device object: ".text" with the entry "main" (which loads the
// address of "table" through an absolute relocation), ".data" with "table",
// and an unreferenced ".text.unused" that the linker drops.
std::string device_object();

// A secondary bootloader ELF: one 1000-byte PT_LOAD segment at 0x4C000.
std::string bootloader_elf();

// A configuration image ("TARNCFG1", count, offset/value pairs) with a few
// register writes and one captured host-synchronisation write.
std::string configuration_image();

// The demo package around `image` (the linked tile image, placed at
// tile_image_address on every tile) and `entry`.
//
// Calls of its host exchange:
//   "step"    staged: 256 input bytes in page 1, 256 output bytes in page 1
//   "stream"  streaming: two input batches and one output batch sharing
//             the same 256 bytes of page 1, 7 phases
//   "collect" no input; its output is the whole runtime output (the
//             "result" binding then "profile.cycles"), from page 2
tarn_package::Application demo_application(const std::vector<std::uint8_t>& image, std::uint32_t entry,
                                           std::uint32_t tile_count);

// Deterministic input bytes of `size`.
std::string input_bytes(std::size_t size, std::uint8_t seed);

}  // namespace tarn_demo
