// The test object writer checked against libelf, so that tests elsewhere
// can trust what it claims to write: program headers, byte order, the
// generated tables and the header overrides.
#include "elf_writer.h"

#include <gelf.h>
#include <gtest/gtest.h>

#include <memory>

namespace tarn_elf_testing {
namespace {

// Builds objects with the writer, opens them through libelf and compares what libelf reports with
// what was asked for. Reader keeps the object's bytes next to the libelf handle because elf_memory
// works on that buffer in place, so the bytes must live as long as the handle. The tests use
// section and symbol indices returned by the add calls to look entries up again, which checks the
// numbering along with the contents.
struct Reader {
  std::string bytes;
  Elf* elf = nullptr;
  explicit Reader(std::string data) : bytes(std::move(data)) {
    // libelf needs the version agreed before it will open anything.
    elf_version(EV_CURRENT);
    elf = elf_memory(bytes.data(), bytes.size());
  }
  // The destructor body runs before the members are destroyed, so the handle ends while its bytes
  // still exist.
  ~Reader() { elf_end(elf); }
  GElf_Shdr section(std::size_t index) {
    // Zeroed first, so a failed lookup yields an empty header rather than stray values.
    GElf_Shdr shdr{};
    gelf_getshdr(elf_getscn(elf, index), &shdr);
    return shdr;
  }
};

TEST(ObjectWriter, WritesLoadSegmentsForExecutables) {
  ObjectWriter writer;
  writer.file_type = ET_EXEC;
  writer.entry = 0x4C000;
  // Four file bytes against 64 in memory make a mix-up of p_filesz and p_memsz show.
  writer.add_segment({.address = 0x4C000, .data = "boot", .memory_size = 64});
  // No memory size is given here, so p_memsz must fall back to the four data bytes.
  writer.add_segment({.type = PT_NOTE, .flags = PF_R, .address = 0x1000, .data = "note"});
  Reader reader(writer.build());
  ASSERT_EQ(elf_kind(reader.elf), ELF_K_ELF);
  GElf_Ehdr ehdr;
  ASSERT_TRUE(gelf_getehdr(reader.elf, &ehdr));
  EXPECT_EQ(ehdr.e_type, ET_EXEC);
  EXPECT_EQ(ehdr.e_entry, 0x4C000u);
  EXPECT_EQ(ehdr.e_machine, vardell_machine);
  std::size_t count = 0;
  ASSERT_EQ(elf_getphdrnum(reader.elf, &count), 0);
  ASSERT_EQ(count, 2u);
  GElf_Phdr load;
  ASSERT_TRUE(gelf_getphdr(reader.elf, 0, &load));
  EXPECT_EQ(load.p_type, PT_LOAD);
  EXPECT_EQ(load.p_vaddr, 0x4C000u);
  EXPECT_EQ(load.p_paddr, 0x4C000u);
  EXPECT_EQ(load.p_filesz, 4u);
  EXPECT_EQ(load.p_memsz, 64u);
  // Reading through p_offset proves that the patched offset points at the segment's own bytes.
  EXPECT_EQ(reader.bytes.substr(load.p_offset, load.p_filesz), "boot");
  GElf_Phdr note;
  ASSERT_TRUE(gelf_getphdr(reader.elf, 1, &note));
  EXPECT_EQ(note.p_type, PT_NOTE);
  EXPECT_EQ(note.p_memsz, 4u);
}

TEST(ObjectWriter, TablesAndOverridesAsLibelfSeesThem) {
  // libelf converts fields to host order, so the same expectations hold for both byte orders.
  for (std::uint8_t order : {ELFDATA2LSB, ELFDATA2MSB}) {
    ObjectWriter writer;
    writer.byte_order = order;
    auto text = writer.add_text(".text", "abcd", 8);
    auto bss = writer.add_bss(".bss", 128, 16);
    auto symbol = writer.add_symbol({.name = "f", .value = 2, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
    // The negative addend checks that the sign survives the unsigned write.
    auto rela = writer.add_relocations(text, {{1, 7, symbol, -3}}, true);
    // Added after the relocations, this section moves the symbol table from index 4 to 5, so the
    // sh_link check below needs the final index.
    auto odd = writer.add_section({.name = ".odd", .size_override = 999, .offset_override = 5});
    Reader reader(writer.build());
    ASSERT_EQ(elf_kind(reader.elf), ELF_K_ELF);
    EXPECT_EQ(reader.section(text).sh_addralign, 8u);
    EXPECT_EQ(reader.section(bss).sh_type, static_cast<std::uint32_t>(SHT_NOBITS));
    EXPECT_EQ(reader.section(bss).sh_size, 128u);
    EXPECT_EQ(reader.section(rela).sh_link, writer.symbol_table_index());
    EXPECT_EQ(reader.section(rela).sh_info, text);
    EXPECT_EQ(reader.section(odd).sh_size, 999u);
    EXPECT_EQ(reader.section(odd).sh_offset, 5u);
    std::size_t shstrndx = 0;
    ASSERT_EQ(elf_getshdrstrndx(reader.elf, &shstrndx), 0);
    EXPECT_EQ(shstrndx, writer.section_name_table_index());
    EXPECT_STREQ(elf_strptr(reader.elf, shstrndx, reader.section(rela).sh_name), ".rela.text");

    Elf_Data* relocations = elf_getdata(elf_getscn(reader.elf, rela), nullptr);
    GElf_Rela record;
    ASSERT_TRUE(gelf_getrela(relocations, 0, &record));
    EXPECT_EQ(record.r_offset, 1u);
    EXPECT_EQ(GELF_R_TYPE(record.r_info), 7u);
    EXPECT_EQ(GELF_R_SYM(record.r_info), symbol);
    EXPECT_EQ(record.r_addend, -3);

    Elf_Data* symbols = elf_getdata(elf_getscn(reader.elf, writer.symbol_table_index()), nullptr);
    GElf_Sym sym;
    ASSERT_TRUE(gelf_getsym(symbols, static_cast<int>(symbol), &sym));
    EXPECT_EQ(sym.st_value, 2u);
    EXPECT_EQ(sym.st_shndx, text);
    EXPECT_EQ(GELF_ST_BIND(sym.st_info), STB_GLOBAL);
    EXPECT_STREQ(elf_strptr(reader.elf, writer.symbol_table_index() + 1, sym.st_name), "f");
  }
}

TEST(ObjectWriter, CompressedSectionsDecompressThroughLibelf) {
  ObjectWriter writer;
  auto packed = writer.add_section({.name = ".debug_x", .data = std::string(300, 'q'), .compressed = true});
  Reader reader(writer.build());
  Elf_Scn* scn = elf_getscn(reader.elf, packed);
  // The flag is checked before decompression, because elf_compress with type 0 clears it and
  // rewrites the section in memory.
  EXPECT_TRUE(reader.section(packed).sh_flags & SHF_COMPRESSED);
  ASSERT_EQ(elf_compress(scn, 0, 0), 1);
  Elf_Data* data = elf_getdata(scn, nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(static_cast<const char*>(data->d_buf), data->d_size), std::string(300, 'q'));
}

}  // namespace
}  // namespace tarn_elf_testing
