// Taking the secondary bootloader image out of its ELF file.
#include "bootloader_image.h"

#include <optional>

#include "loader.h"
#include "tarn_elf.h"

namespace tarn_driver {

namespace {

DriverError elf_failure(const tarn_elf::ElfError& error) {
  // The reader's own description, without the object tools' kind prefix.
  return DriverError::elf(tarn_support::Error(error.message));
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bootloader_image(std::span<const std::uint8_t> bootloader_elf) {
  using namespace loader_constants;
  auto object = tarn_elf::ElfObject::parse(bootloader_elf);
  if (!object) return std::unexpected(elf_failure(object.error()));
  auto segments = object->load_segments();
  if (!segments) return std::unexpected(elf_failure(segments.error()));

  std::optional<std::vector<std::uint8_t>> image;
  for (const auto& segment : *segments) {
    if (segment.virtual_address != bootloader_address || segment.memory_size == 0) continue;
    if (image) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    auto bytes = object->segment_contents(segment);
    if (!bytes)
      return std::unexpected(DriverError::elf(tarn_support::Error("bootloader segment lies outside the file")));
    image.emplace(bytes->begin(), bytes->end());
  }
  if (!image) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (image->size() > descriptor_area)
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  // An empty image cannot be streamed (its last word index would be -1).
  if (image->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  image->resize((image->size() + bootloader_alignment - 1) / bootloader_alignment * bootloader_alignment, 0);
  return std::move(*image);
}

}  // namespace tarn_driver
