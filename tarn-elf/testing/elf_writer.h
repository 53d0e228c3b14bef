// A writer of small ELF32 objects for tests, benchmarks and demo inputs.
//
// It produces relocatable device objects by default (little-endian, machine
// 0xF8, ET_REL) and can be told to produce almost anything else: sections of
// any type, flags and alignment, symbols of any binding, type and section
// index, REL and RELA records, zlib-compressed (SHF_COMPRESSED) sections,
// program headers (PT_LOAD segments) for executables such as a bootloader,
// and deliberately wrong headers, sizes and offsets for hostile-input tests.
//
//   tarn_elf_testing::ObjectWriter writer;
//   auto text = writer.add_text(".text", std::string(16, '\0'));
//   auto start = writer.add_symbol({.name = "start", .type = STT_FUNC, .section = text});
//   writer.add_relocations(text, {{.offset = 4, .type = 4, .symbol = start}});
//   std::string bytes = writer.build();
//
// Layout of what `build` writes: the ELF header, the program headers, each
// section's contents in the order added, the segments' bytes, then (when
// there are symbols or relocation sections) ".symtab" and ".strtab", then
// ".shstrtab", then the section header table. The generated sections come
// after every section added, so their indices are `symbol_table_index()`,
// `symbol_table_index() + 1` and `section_name_table_index()`.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_elf_testing {

inline constexpr std::uint16_t vardell_machine = 0xF8;

// A section as the test wants it written: header fields and contents.
struct WantedSection {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t alignment = 1;  // sh_addralign, written as given (0 and 2^31 included)
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t entry_size = 0;
  std::string data;               // contents; ignored for SHT_NOBITS
  std::uint32_t nobits_size = 0;  // sh_size of a SHT_NOBITS section
  // Store `data` as an Elf32_Chdr (ELFCOMPRESS_ZLIB) and a zlib stream, and
  // add SHF_COMPRESSED; sh_size is then the compressed size.
  bool compressed = false;
  // Written into the header instead of the computed values.
  std::optional<std::uint32_t> size_override;
  std::optional<std::uint32_t> offset_override;
  std::optional<std::uint32_t> name_offset_override;
};

// A symbol table entry as the test wants it written.
struct WantedSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t binding = STB_GLOBAL;
  std::uint8_t type = STT_NOTYPE;
  std::uint16_t section = SHN_UNDEF;  // st_shndx: a section index or SHN_ABS, SHN_COMMON, SHN_XINDEX...
  std::uint8_t other = 0;
  std::optional<std::uint32_t> name_offset_override;  // st_name instead of the string's offset
};

// One REL or RELA record as the test wants it written.
struct WantedRelocation {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;    // low 8 bits of r_info
  std::uint32_t symbol = 0;  // upper 24 bits of r_info; 0 names no symbol
  std::int32_t addend = 0;   // written only in RELA sections
};

// A program header and its file bytes as the test wants them written.
struct WantedSegment {
  std::uint32_t type = PT_LOAD;
  std::uint32_t flags = PF_R | PF_X;
  std::uint32_t address = 0;  // p_vaddr and p_paddr
  std::string data;           // the file bytes; p_filesz is their length
  std::optional<std::uint32_t> memory_size;  // p_memsz; the file size when absent
  std::uint32_t alignment = 4;
  std::optional<std::uint32_t> offset_override;
  std::optional<std::uint32_t> file_size_override;
};

class ObjectWriter {
 public:
  // Header identification and fields. Only the identification byte changes
  // with `elf_class`: the layout written is always ELF32's. `byte_order`
  // changes every multi-byte field.
  std::uint8_t elf_class = ELFCLASS32;
  std::uint8_t byte_order = ELFDATA2LSB;
  std::uint16_t machine = vardell_machine;
  std::uint16_t file_type = ET_REL;
  std::uint32_t entry = 0;
  // Emit an empty ".symtab"/".strtab" pair even without symbols or relocations.
  bool force_symbol_table = false;

  // Adds a section; returns its header index (1 for the first).
  std::uint32_t add_section(WantedSection section);
  // SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR.
  std::uint32_t add_text(std::string name, std::string data, std::uint32_t alignment = 4);
  // SHT_PROGBITS, SHF_ALLOC | SHF_WRITE.
  std::uint32_t add_data(std::string name, std::string data, std::uint32_t alignment = 4);
  // SHT_NOBITS, SHF_ALLOC | SHF_WRITE.
  std::uint32_t add_bss(std::string name, std::uint32_t size, std::uint32_t alignment = 4);

  // Adds a symbol in table order; returns its index (the null symbol is 0).
  std::uint32_t add_symbol(WantedSymbol symbol);

  // Adds a SHT_REL (or, with addends, SHT_RELA) section named ".rel" or
  // ".rela" followed by the target's name, applying to section `target`
  // (sh_info) and using the symbol table (sh_link, unless `link` is given).
  // Returns its header index.
  std::uint32_t add_relocations(std::uint32_t target, std::vector<WantedRelocation> records, bool with_addends = false,
                                std::optional<std::uint32_t> link = std::nullopt);

  void add_segment(WantedSegment segment);

  // Header index of ".symtab" (".strtab" follows it) as `build` will write it.
  std::uint32_t symbol_table_index() const;
  std::uint32_t section_name_table_index() const;

  std::string build() const;

 private:
  struct Pending {
    WantedSection wanted;
    bool links_symbol_table = false;
  };
  bool has_symbol_table() const;

  std::vector<Pending> sections_;
  std::vector<WantedSymbol> symbols_;
  std::vector<WantedSegment> segments_;
};

// Helpers to corrupt a built object in place (little-endian fields).
void patch_u8(std::string& bytes, std::size_t offset, std::uint8_t value);
void patch_u16(std::string& bytes, std::size_t offset, std::uint16_t value);
void patch_u32(std::string& bytes, std::size_t offset, std::uint32_t value);
// File offset of section header `index` in a built little-endian ELF32 object.
std::size_t section_header_offset(std::string_view bytes, std::uint32_t index);

// `data` compressed with zlib as `build` stores it, without the Elf32_Chdr.
std::string zlib_compress(std::string_view data);

// A little-endian 32-bit word as 4 bytes, for building section contents.
std::string le32(std::uint32_t value);

}  // namespace tarn_elf_testing
