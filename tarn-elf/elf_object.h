// ElfObject: one device object parsed with libelf and checked for the
// structural faults libelf leaves to its caller.
//
// libelf reads headers, tables and section data straight out of the buffer
// it is given and trusts several header fields. `ElfObject::parse` therefore
// keeps a private, aligned copy of the bytes (libelf may convert data in
// place), checks the ELF, section and program header tables against the
// buffer before libelf sees them, and validates the symbol table, its string
// table and every relocation section's links once. Everything after parsing
// goes through bounds-checked libelf calls, so a hostile object ends in an
// Object error, never in a read outside the buffer.
//
// Symbols and relocations are reported in a class-neutral form, so 32- and
// 64-bit objects of either byte order read the same way. libelf stays inside
// elf_object.cc: the handle and what was read through it are a private
// `Reader`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "elf_error.h"

namespace tarn_elf {

// One symbol table entry.
struct ElfSymbol {
  // Nothing when the name's offset is outside the string table or the name
  // is not valid UTF-8.
  std::optional<std::string_view> name;
  std::uint8_t binding = 0;      // STB_*
  std::uint8_t type = 0;         // STT_*
  std::uint16_t shndx = 0;       // st_shndx as stored (SHN_XINDEX included)
  std::optional<std::uint32_t> section;  // the section it lies in, when it has one
  std::uint64_t value = 0;

  bool is_undefined() const;
  // SHN_ABS and not a file symbol.
  bool is_absolute() const;
  // The object's own definitions: not undefined, not in the reserved index
  // range (the escape value counts as an ordinary section), typed as object
  // or function, or untyped unless local with a name beginning with "$".
  bool is_definition() const;
};

// One loadable segment (program header of type PT_LOAD).
struct ElfLoadSegment {
  std::uint64_t virtual_address = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
};

// One relocation record.
struct ElfRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;    // the ELF relocation type (low 8 bits of r_info for ELF32)
  std::uint32_t symbol = 0;  // symbol index; 0 names no symbol
  std::int64_t addend = 0;   // 0 for REL records
};

class ElfObject {
 public:
  static std::expected<ElfObject, ElfError> parse(std::span<const std::uint8_t> bytes);

  ElfObject(ElfObject&&) noexcept;
  ElfObject& operator=(ElfObject&&) noexcept;
  ~ElfObject();

  // Number of section headers, the null header included.
  std::size_t section_count() const { return headers_.size(); }

  struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t addralign = 0;
  };
  // `index` < section_count().
  const SectionHeader& header(std::size_t index) const { return headers_[index]; }

  // The section's name; nothing when it cannot be read or is not UTF-8.
  std::optional<std::string_view> section_name(std::size_t index) const;

  // The section's contents as stored in the file, decompressed when it is
  // SHF_COMPRESSED (zlib). Empty for SHT_NOBITS. The view lives as long as
  // the object.
  std::expected<std::span<const std::uint8_t>, ElfError> section_contents(std::size_t index);

  // Index of the static symbol table (SHT_SYMTAB), 0 when there is none.
  std::size_t symbol_table() const { return symtab_; }
  // Entries of the symbol table, entry 0 included; 0 without a table.
  std::size_t symbol_count() const { return symbol_count_; }
  // With `with_name` false the name is left unread (nothing), which saves
  // the string lookup where only the section or value matters.
  std::expected<ElfSymbol, ElfError> symbol(std::size_t index, bool with_name = true) const;

  // The PT_LOAD program headers, in file order.
  std::expected<std::vector<ElfLoadSegment>, ElfError> load_segments() const;
  // A segment's file bytes (`file_size` of them); an Object error when they
  // do not lie inside the file. The view lives as long as the object.
  std::expected<std::span<const std::uint8_t>, ElfError> segment_contents(const ElfLoadSegment& segment) const;

  // Relocation sections that apply to section `index`, ascending.
  std::span<const std::uint32_t> relocation_sections(std::size_t index) const;
  // Calls `visit(const ElfRelocation&)` for every relocation record that
  // applies to section `index`, in section and then record order; stops at
  // the first error `visit` returns.
  template <class Visit>
  std::expected<void, ElfError> for_each_relocation(std::size_t index, Visit&& visit) const;

 private:
  struct Reader;  // the libelf handle over a private copy of the bytes (elf_object.cc)

  ElfObject();
  std::expected<std::size_t, ElfError> relocation_count(std::uint32_t section) const;
  std::expected<ElfRelocation, ElfError> relocation(std::uint32_t section, std::size_t record) const;

  std::unique_ptr<Reader> reader_;
  std::vector<SectionHeader> headers_;
  std::size_t shstrndx_ = 0;
  std::size_t symtab_ = 0;
  std::size_t strtab_ = 0;
  std::size_t symbol_count_ = 0;
  std::size_t shndx_table_ = 0;  // SHT_SYMTAB_SHNDX for the symbol table, 0 when absent
  std::vector<std::vector<std::uint32_t>> relocations_of_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> decompressed_;
};

template <class Visit>
std::expected<void, ElfError> ElfObject::for_each_relocation(std::size_t index, Visit&& visit) const {
  for (std::uint32_t section : relocation_sections(index)) {
    auto count = relocation_count(section);
    if (!count) return std::unexpected(count.error());
    for (std::size_t record = 0; record < *count; ++record) {
      auto relocation = this->relocation(section, record);
      if (!relocation) return std::unexpected(relocation.error());
      auto visited = visit(*relocation);
      if (!visited) return visited;
    }
  }
  return {};
}

}  // namespace tarn_elf
