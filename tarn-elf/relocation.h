// Vardell relocations: patching one relocated field into a tile image.
//
// Each type writes a little-endian field (a whole 1/2/4/8-byte unit, the
// low N bits of a 32-bit word, or a 16-bit quantity split over a word) after
// checking that the value fits. Nothing is written when a check fails. The
// bound checked is the whole image, not the section holding the field.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "elf_error.h"

namespace tarn_elf {

// Patches the field of relocation type `relocation` at `offset` with
// `value` (symbol address plus addend, never negative); `image_base` is the
// base of the base-relative types 6 and 9.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base);

// The little-endian word at `offset`; "relocation outside section" when
// the four bytes are not all inside the image.
std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset);

// Copies `bytes` to `offset`; "relocation outside section" when they do not
// all fit.
std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes);

}  // namespace tarn_elf
