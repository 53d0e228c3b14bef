// The tile image linker: relocatable device objects in, one flat memory
// image for one tile out.
//
// link() keeps the sections reachable from the root symbols (garbage
// collection over relocation edges), places them first-fit and in input
// order into ascending address regions, copies their contents into one
// zero-filled buffer, resolves symbols, patches every relocation of every
// placed section (relocation.h) and reports the entry address. Images of
// different regions are concatenated without the gap between them;
// `segments` says which image bytes go to which device addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elf_error.h"
#include "elf_object.h"

namespace tarn_elf {

struct LinkOptions {
  std::uint32_t image_base = 0;
  // (start inclusive, end exclusive); empty means (image_base, 0xFFFFFFFF).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  std::unordered_map<std::string, std::uint32_t> externals;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;  // in the image buffer
  std::uint64_t size = 0;

  bool operator==(const PlacedSection&) const = default;
};

struct LinkedSegment {
  std::uint32_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
};

// The kept sections of a link: (object index, section index) pairs.
class SectionSet {
 public:
  explicit SectionSet(std::span<const ElfObject> objects);
  bool contains(std::size_t object_index, std::size_t section_index) const;
  // False when already present.
  bool insert(std::size_t object_index, std::size_t section_index);
  std::size_t size() const { return count_; }

 private:
  std::vector<std::vector<bool>> kept_;
  std::size_t count_ = 0;
};

// Links `objects` (complete object files, in the user's order).
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

// The sections reachable from `root_symbols` through relocations.
std::expected<SectionSet, ElfError> reachable_sections(std::span<const ElfObject> objects,
                                                       std::span<const std::string> root_symbols);

// The first placement of (object_index, section_index), or "symbol refers to
// discarded section". A linear scan; the linker itself indexes placements.
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                 std::size_t object_index, std::size_t section_index);

// `value` rounded up to a multiple of `alignment`: "non-power-of-two section
// alignment" or "aligned address overflow" (past 64 bits) otherwise.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment);
// The same for a device address, which must stay within 32 bits.
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::uint64_t alignment);

}  // namespace tarn_elf
