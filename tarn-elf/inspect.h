// Kernel object inspection: checks that a buffer holds a 32-bit
// little-endian Vardell relocatable object and summarises its sections,
// symbols and relocation types.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "elf_error.h"

namespace tarn_elf {

// ELF machine number of the Vardell tile architecture.
inline constexpr std::uint16_t vardell_machine = 0xF8;

struct ObjectSummary {
  std::string architecture;                   // always "Vardell"
  std::vector<std::string> sections;          // header order, null header excluded
  std::vector<std::string> defined_symbols;   // sorted, duplicates kept
  std::vector<std::string> undefined_symbols; // sorted, duplicates kept
  std::vector<std::uint32_t> relocation_types;  // distinct, ascending

  bool operator==(const ObjectSummary&) const = default;
};

// Reads nothing but `bytes`, logs nothing. Rejects what is not little-endian
// ELF32 or not Vardell with a Link error; structural faults are Object errors.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

// The summary as pretty JSON (two-space indentation, keys in field order),
// without a trailing newline.
std::string summary_json(const ObjectSummary& summary);

}  // namespace tarn_elf
