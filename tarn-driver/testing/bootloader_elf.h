// Test support: bootloader ELF files written with the object tools' test
// writer, and a string's bytes as the driver takes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf_writer.h"

namespace tarn_driver_testing {

// An executable ELF32 file with these program headers (PT_LOAD unless
// stated) and their bytes.
inline std::string bootloader_elf(std::vector<tarn_elf_testing::WantedSegment> segments) {
  tarn_elf_testing::ObjectWriter writer;
  writer.file_type = ET_EXEC;
  for (auto& segment : segments) writer.add_segment(std::move(segment));
  return writer.build();
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tarn_driver_testing
