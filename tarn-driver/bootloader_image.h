// The secondary bootloader image inside a bootloader ELF file.
//
// The file is read with tarn-elf's structure-checked reader; the image is
// the file bytes of the one PT_LOAD segment at 0x4C000 with a non-zero
// memory size, zero-padded to a whole number of KiB. This is a pure
// function of the file's bytes: nothing is sent to the device.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device.h"

namespace tarn_driver {

// The padded bootloader image, or: Elf (the file is not a readable object,
// or the segment's bytes lie outside it), Invalid "missing bootloader
// segment", "multiple bootloader load segments", "bootloader exceeds
// descriptor area" or "empty bootloader segment".
Result<std::vector<std::uint8_t>> read_bootloader_image(std::span<const std::uint8_t> bootloader_elf);

}  // namespace tarn_driver
