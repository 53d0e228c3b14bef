// apply_relocation: the Vardell relocation types by number. Every check runs
// before anything is read or written; the read-modify-write types then read
// the word, and the field is written through `write`.
#include "relocation.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tarn_elf {
namespace {

// Patches one relocated field in a byte image, or returns an error and leaves the image as it was.
// apply_relocation selects the rule by type number, checks and scales the value, then passes it to
// store for whole units or to store_low_bits for fields that share a word with other bits. Those
// paths reach the image through read_u32 and write, which test the bounds with fits; type 1 does
// its own check. A value error reports the quantity that failed, which may be the raw value, the
// distance from the base or the scaled count.
ElfError unrepresentable(std::uint32_t type, std::uint64_t reported) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{}", type, tarn_support::hex(reported)));
}

ElfError outside() { return ElfError::link("relocation outside section"); }

// Subtracts instead of adding, since offset + length could wrap for a huge offset; the first test
// keeps the subtraction from going below zero. With 8 bytes, offset 6 and length 2 fit, offset 7
// does not, and offset 8 fits with length 0.
bool fits(std::size_t image_size, std::uint64_t offset, std::uint64_t length) {
  return offset <= image_size && length <= image_size - offset;
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  // Shifting makes the result independent of the host's byte order. Bits beyond N bytes are
  // dropped silently, so callers check the range first.
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

template <std::size_t N>
std::expected<void, ElfError> store(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value) {
  auto bytes = little_endian<N>(value);
  return write(image, offset, bytes);
}

// Replaces the low `bits` bits of the word at `offset` with `field`.
std::expected<void, ElfError> store_low_bits(std::span<std::uint8_t> image, std::uint64_t offset, unsigned bits,
                                             std::uint32_t field) {
  auto word = read_u32(image, offset);
  if (!word) return std::unexpected(word.error());
  // `bits` must stay below 32 for the shift to be defined; callers pass 18 to 21. With 20 bits,
  // 0x12345 over 0xfedcba98 gives 0xfed12345.
  std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  return store<4>(image, offset, (*word & ~mask) | (field & mask));
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image, std::uint64_t offset) {
  if (!fits(image.size(), offset, 4)) return std::unexpected(outside());
  const std::uint8_t* at = image.data() + offset;
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
  if (!fits(image.size(), offset, bytes.size())) return std::unexpected(outside());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const std::uint32_t type = relocation;
  const std::uint64_t base = image_base;
  auto fail = [&](std::uint64_t reported) { return std::unexpected(unrepresentable(type, reported)); };

  switch (type) {
    case 0:
      return {};
    case 1:
      // The offset check reports the value too, not an out-of-image error.
      if (value > 0xFF || offset >= image.size()) return fail(value);
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      if (value > 0xFFFF) return fail(value);
      return store<2>(image, offset, value);
    case 3:
      if (value >= 0x100000) return fail(value);
      return store_low_bits(image, offset, 20, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xFFFFFFFF) return fail(value);
      return store<4>(image, offset, value);
    case 5:
      return store<8>(image, offset, value);
    case 6: {
      // Must come before the subtraction, which would wrap for a value below the base.
      if (value < base) return fail(value);
      std::uint64_t difference = value - base;
      if (difference % 4 != 0) return fail(difference);
      // Counts 4-byte words from the base: base + 8 stores 2, and base + 0x40000 fails, reporting
      // 0x10000.
      if (difference / 4 > 0xFFFF) return fail(difference / 4);
      return store<2>(image, offset, difference / 4);
    }
    case 7:
      if (value % 4 != 0) return fail(value);
      if (value / 4 >= 0x40000) return fail(value / 4);
      return store_low_bits(image, offset, 18, static_cast<std::uint32_t>(value / 4));
    case 8:
      if (value % 4 != 0) return fail(value);
      if (value / 4 >= 0x80000) return fail(value / 4);
      return store_low_bits(image, offset, 19, static_cast<std::uint32_t>(value / 4));
    case 9: {
      if (value % 4 != 0) return fail(value);
      if (value < base) return fail(value);
      std::uint64_t quantity = (value - base) / 4;
      if (quantity > 0xFFFF) return fail(quantity);
      auto word = read_u32(image, offset);
      if (!word) return std::unexpected(word.error());
      std::uint32_t q = static_cast<std::uint32_t>(quantity);
      // The count's top 4 bits go to bits 16-19 and its low 12 stay at 0-11; the mask clears just
      // those. 0xABCD over 0xfedcba98 gives 0xfedabbcd.
      return store<4>(image, offset, (*word & 0xFFF0F000u) | ((q & 0xF000u) << 4) | (q & 0x0FFFu));
    }
    case 14:
    case 15:
    case 16: {
      // The field holds the value in units of this size, so type 14 reaches up to 8 * 0xFFFF =
      // 0x7FFF8.
      std::uint64_t unit = type == 14 ? 8 : type == 15 ? 16 : 32;
      if (value % unit != 0) return fail(value);
      if (value / unit > 0xFFFF) return fail(value / unit);
      return store<2>(image, offset, value / unit);
    }
    case 17:
      if (value >= 0x200000) return fail(value);
      return store_low_bits(image, offset, 21, static_cast<std::uint32_t>(value));
    default:
      return std::unexpected(ElfError::link(fmt::format("unknown Vardell relocation {}", type)));
  }
}

}  // namespace tarn_elf
