// ElfObject over objects built by the test writer: what each accessor
// reports, the same answers in either byte order, every structural fault
// the reader checks itself (each with its message), and every truncation
// of a small valid object refused without a read outside the buffer.
#include "elf_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "elf_writer.h"

namespace tarn_elf {
namespace {

using tarn_elf_testing::ObjectWriter;
using tarn_elf_testing::patch_u16;
using tarn_elf_testing::patch_u32;
using tarn_elf_testing::section_header_offset;

// Borrows the string's storage, so the string must outlive the span. Parsing copies the bytes into
// the object's own buffer, so the string is needed only until `parse` returns.
std::span<const std::uint8_t> view(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Copies the bytes into a string that no longer depends on the object they came from, embedded
// zero bytes included.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Offsets of ELF32 header and section header fields, named after the fields.
constexpr std::size_t e_phoff = 28, e_shoff = 32, e_phentsize = 42, e_phnum = 44, e_shentsize = 46, e_shnum = 48,
                      e_shstrndx = 50;
// Unlike the header offsets above, these count from the start of one section header, so they are
// added to what `section_header_offset` returns.
constexpr std::size_t sh_offset = 16, sh_size = 20, sh_link = 24, sh_info = 28;

// Sections 1 .text, 2 .bss, 3 .zdata (compressed), 4 .rel.text, 5 .rela.zdata,
// then .symtab (6), .strtab (7), .shstrtab (8); one load segment.
struct Sample {
  ObjectWriter writer;
  // Section indices as the writer handed them out. Index 0 is the null header, so the first
  // section added is 1.
  std::uint32_t text = 0, bss = 0, zdata = 0, rel = 0, rela = 0;
  // Symbol table indices. Entry 0 is the null symbol, so these become 1, 2 and 3 in the order of
  // the add calls.
  std::uint32_t entry = 0, table = 0, missing = 0;

  // The order of the add calls fixes the section and symbol numbers, and the tests spell some of
  // them out ("symbol=3", section 9 as the first invalid index). Adding or moving a call means
  // updating those literals too.
  explicit Sample(std::uint8_t byte_order = ELFDATA2LSB) {
    writer.byte_order = byte_order;
    text = writer.add_text(".text", "0123456789abcdef");
    bss = writer.add_bss(".bss", 64);
    // 303 bytes once decompressed. The run of 'z' makes the stored form much shorter, and the
    // "end" tail shows that the output was produced right to its last byte.
    zdata = writer.add_section({.name = ".zdata", .type = SHT_PROGBITS, .flags = SHF_ALLOC,
                                .data = std::string(300, 'z') + "end", .compressed = true});
    entry = writer.add_symbol({.name = "entry", .value = 4, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
    table = writer.add_symbol(
        {.name = "table", .value = 8, .binding = STB_LOCAL, .type = STT_OBJECT, .section = static_cast<std::uint16_t>(zdata)});
    // No section is given, so the entry reads back as undefined, with no section of its own.
    missing = writer.add_symbol({.name = "missing"});
    // REL records have no addend field, so both read back with addend 0. Two ELF32 records of 8
    // bytes give the section size of 16 expected below.
    rel = writer.add_relocations(text, {{.offset = 0, .type = 4, .symbol = entry}, {.offset = 8, .type = 3, .symbol = missing}});
    // The last argument selects RELA records, 12 bytes each in ELF32. The negative addend checks
    // that the 32-bit field is sign-extended to the reader's 64-bit one.
    rela = writer.add_relocations(zdata, {{.offset = 2, .type = 7, .symbol = table, .addend = -5}}, true);
    // The memory size (64) is larger than the 13 bytes of data, so a reader that confused memory
    // size and file size would show up in the expected text.
    writer.add_segment({.address = 0x4C000, .data = "segment bytes", .memory_size = 0x40});
  }
};

// Each call builds from a new Sample. A test may therefore keep another Sample just for its
// indices: the same add calls yield the same numbers.
std::string sample_bytes(std::uint8_t byte_order = ELFDATA2LSB) { return Sample(byte_order).writer.build(); }

// Everything the object reports, as text, so two objects can be compared.
std::string describe(ElfObject& object) {
  // The object is not const because `section_contents` stores each decompressed buffer in it.
  std::string out;
  for (std::size_t i = 0; i < object.section_count(); ++i) {
    const auto& header = object.header(i);
    auto contents = object.section_contents(i);
    // "size" is the header's field and "bytes" the length of the contents. They differ where the
    // contents are not simply the stored bytes: .bss gives 64 and 0, .zdata its compressed size
    // and 303.
    out += std::to_string(i) + " " + std::string(object.section_name(i).value_or("?")) + " type=" +
           std::to_string(header.type) + " size=" + std::to_string(header.size) + " bytes=" +
           (contents ? std::to_string(contents->size()) : contents.error().display()) + "\n";
    // This visitor always succeeds, so an error printed after the walk comes from reading the
    // records.
    auto visited = object.for_each_relocation(i, [&](const ElfRelocation& r) -> std::expected<void, ElfError> {
      out += "  reloc offset=" + std::to_string(r.offset) + " type=" + std::to_string(r.type) + " symbol=" +
             std::to_string(r.symbol) + " addend=" + std::to_string(r.addend) + "\n";
      return {};
    });
    if (!visited) out += "  " + visited.error().display() + "\n";
  }
  for (std::size_t i = 0; i < object.symbol_count(); ++i) {
    // A failed entry gets its own line and the loop goes on, so one bad symbol does not hide the
    // rest.
    auto symbol = object.symbol(i);
    if (!symbol) {
      out += "symbol " + symbol.error().display() + "\n";
      continue;
    }
    out += "symbol " + std::string(symbol->name.value_or("?")) + " bind=" + std::to_string(symbol->binding) +
           " type=" + std::to_string(symbol->type) + " section=" +
           (symbol->section ? std::to_string(*symbol->section) : "none") + " value=" + std::to_string(symbol->value) +
           (symbol->is_definition() ? " defined" : "") + (symbol->is_undefined() ? " undefined" : "") + "\n";
  }
  // Errors from here on are folded into absence: an unreadable program header table gives no
  // segment lines, and an unreadable segment gives empty text after "bytes=".
  auto segments = object.load_segments();
  for (const auto& segment : segments.value_or(std::vector<ElfLoadSegment>{}))
    out += "segment vaddr=" + std::to_string(segment.virtual_address) + " memsz=" + std::to_string(segment.memory_size) +
           " bytes=" + text_of(object.segment_contents(segment).value_or(std::span<const std::uint8_t>{})) + "\n";
  return out;
}

TEST(ElfObject, ReportsSectionsSymbolsRelocationsAndSegments) {
  std::string bytes = sample_bytes();
  // Never built, only asked for the indices that belong to `bytes`.
  Sample sample;
  auto object = ElfObject::parse(view(bytes));
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->section_count(), 9u);
  EXPECT_EQ(object->symbol_table(), sample.writer.symbol_table_index());
  // The literal text pins what the sample determines, such as 64 bytes of .symtab for four 16-byte
  // entries. The stored size of .zdata and the string table sizes are taken from the object
  // instead, since they depend on the compressor's output and the writer's string layout. For the
  // string tables the line still checks that the contents are as long as the header says.
  EXPECT_EQ(describe(*object),
            "0  type=0 size=0 bytes=0\n"
            "1 .text type=1 size=16 bytes=16\n"
            "  reloc offset=0 type=4 symbol=1 addend=0\n"
            "  reloc offset=8 type=3 symbol=3 addend=0\n"
            "2 .bss type=8 size=64 bytes=0\n"
            "3 .zdata type=1 size=" + std::to_string(object->header(3).size) + " bytes=303\n"
            "  reloc offset=2 type=7 symbol=2 addend=-5\n"
            "4 .rel.text type=9 size=16 bytes=16\n"
            "5 .rela.zdata type=4 size=12 bytes=12\n"
            "6 .symtab type=2 size=64 bytes=64\n"
            "7 .strtab type=3 size=" + std::to_string(object->header(7).size) + " bytes=" +
                std::to_string(object->header(7).size) + "\n"
            "8 .shstrtab type=3 size=" + std::to_string(object->header(8).size) + " bytes=" +
                std::to_string(object->header(8).size) + "\n"
            "symbol  bind=0 type=0 section=none value=0 undefined\n"
            "symbol entry bind=1 type=2 section=1 value=4 defined\n"
            "symbol table bind=0 type=1 section=3 value=8 defined\n"
            "symbol missing bind=1 type=0 section=none value=0 undefined\n"
            "segment vaddr=311296 memsz=64 bytes=segment bytes\n");
  // The compressed section comes back whole; the relocation lists are the
  // ones that name each section.
  EXPECT_EQ(text_of(object->section_contents(sample.zdata).value()), std::string(300, 'z') + "end");
  // Copied into a vector because the accessor returns a span, which has no equality operator.
  EXPECT_EQ(std::vector<std::uint32_t>(object->relocation_sections(sample.text).begin(),
                                       object->relocation_sections(sample.text).end()),
            std::vector<std::uint32_t>{sample.rel});
  EXPECT_TRUE(object->relocation_sections(sample.bss).empty());
  // An index past the table gives an empty list here, not an error, so `for_each_relocation` on
  // such an index succeeds without any visit.
  EXPECT_TRUE(object->relocation_sections(999).empty());
  // Indices past the tables are errors, not reads.
  EXPECT_EQ(object->section_contents(9).error().display(), "object error: invalid ELF section index");
  // Four entries including the null one, so 4 is the first index refused.
  EXPECT_EQ(object->symbol(4).error().display(), "object error: invalid ELF symbol index");
  // The name accessor has no error to return: a bad index looks the same as an unreadable name.
  EXPECT_FALSE(object->section_name(9));
}

TEST(ElfObject, BothByteOrdersReadTheSame) {
  std::string little = sample_bytes(ELFDATA2LSB), big = sample_bytes(ELFDATA2MSB);
  // Guards the test itself: if the writer ignored the byte order, comparing two identical files
  // would prove nothing.
  ASSERT_NE(little, big);
  auto a = ElfObject::parse(view(little));
  auto b = ElfObject::parse(view(big));
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // Covers the compressed section as well, whose compression header is decoded by the reader's own
  // byte-order code and not by libelf.
  EXPECT_EQ(describe(*a), describe(*b));
}

// A visitor's error ends the walk at once.
TEST(ElfObject, RelocationWalkStopsAtTheVisitorsError) {
  std::string bytes = sample_bytes();
  auto object = ElfObject::parse(view(bytes));
  ASSERT_TRUE(object);
  int visits = 0;
  // Section 1 has two records, so a walk that ignored the error would count two visits. The
  // visitor returns a Link error, a kind the reader does not produce, which shows that the error
  // is passed on unchanged.
  auto walked = object->for_each_relocation(1, [&](const ElfRelocation&) -> std::expected<void, ElfError> {
    ++visits;
    return std::unexpected(ElfError::link("stop"));
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().display(), "link error: stop");
  EXPECT_EQ(visits, 1);
}

// Names that cannot be read are absent, not errors.
TEST(ElfObject, UnreadableNamesAreAbsent) {
  // Two separate paths lead to an absent name: an offset past the string table, for which libelf
  // returns no string, and a string that is read but is not UTF-8.
  ObjectWriter writer;
  auto text = writer.add_section({.name = ".text", .type = SHT_PROGBITS, .data = "x", .name_offset_override = 0xFFFFFF});
  writer.add_symbol({.name = "far", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text),
                     .name_offset_override = 0xFFFFFF});
  // The byte 0xFF cannot occur in UTF-8. The offset is valid, so only the encoding check can
  // reject this name.
  writer.add_symbol({.name = "bad\xff", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  // Follows the two bad names to show that their failures do not affect a later lookup.
  writer.add_symbol({.name = "good", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  std::string bytes = writer.build();
  auto object = ElfObject::parse(view(bytes));
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_FALSE(object->section_name(text));
  // The arrow also relies on the entry itself being read: only its name is missing.
  EXPECT_FALSE(object->symbol(1)->name);
  EXPECT_FALSE(object->symbol(2)->name);
  EXPECT_EQ(object->symbol(3)->name, "good");
  // The same readable symbol, now without a name because the lookup was not asked for.
  EXPECT_FALSE(object->symbol(3, false)->name);
}

// Each fault the reader checks before or around libelf, with its message.
TEST(ElfObject, StructuralFaultsAreObjectErrors) {
  const std::string good = sample_bytes();
  const Sample sample;
  const std::size_t symtab = sample.writer.symbol_table_index();
  // Finds a section header field's position in the copy being damaged.
  auto header = [&](std::string& bytes, std::uint32_t index, std::size_t field) {
    return section_header_offset(bytes, index) + field;
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    // The bare message, without the "object error: " prefix that `display()` adds.
    std::string message;
  };
  // Each damage must pass the checks that run before the one it targets. A file cut to 60 bytes is
  // long enough for the 52-byte ELF32 header but not for the 64-byte ELF64 one. Entry sizes 64 and
  // 56 are those of ELF64, wrong for this class. The count 0xF000 stays below PN_XNUM (0xFFFF), so
  // it is taken as a real count: 61440 entries of 32 bytes run far past the end.
  const Case cases[] = {
      {"too short for an identification", [](std::string& b) { b.resize(15); }, "not an ELF file"},
      {"bad magic", [](std::string& b) { b[1] = 'X'; }, "not an ELF file"},
      {"class 3", [](std::string& b) { b[EI_CLASS] = 3; }, "invalid ELF class"},
      {"encoding 0", [](std::string& b) { b[EI_DATA] = 0; }, "invalid ELF data encoding"},
      {"header cut", [](std::string& b) { b.resize(40); }, "truncated ELF header"},
      {"64-bit class on a 32-bit layout", [](std::string& b) { b[EI_CLASS] = ELFCLASS64; b.resize(60); },
       "truncated ELF header"},
      {"section header entry size", [](std::string& b) { patch_u16(b, e_shentsize, 64); },
       "invalid ELF section header entry size"},
      {"section headers past the end",
       [](std::string& b) { patch_u32(b, e_shoff, static_cast<std::uint32_t>(b.size())); },
       "invalid ELF section header offset"},
      {"section count past the end", [](std::string& b) { patch_u16(b, e_shnum, 0x7000); },
       "invalid ELF section header offset or count"},
      {"sections without a table", [](std::string& b) { patch_u32(b, e_shoff, 0); },
       "invalid ELF section header offset"},
      {"program header entry size", [](std::string& b) { patch_u16(b, e_phentsize, 56); },
       "invalid ELF program header entry size"},
      {"program headers past the end",
       [](std::string& b) { patch_u32(b, e_phoff, static_cast<std::uint32_t>(b.size() - 8)); },
       "invalid ELF program header offset or count"},
      {"program header count past the end", [](std::string& b) { patch_u16(b, e_phnum, 0xF000); },
       "invalid ELF program header offset or count"},
      {"name table index past the table", [](std::string& b) { patch_u16(b, e_shstrndx, 40); },
       "invalid ELF section name string table index"},
      {"symbol table linked to no string table", [&](std::string& b) { patch_u32(b, header(b, symtab, sh_link), 0); },
       "invalid ELF symbol string table"},
      {"symbol table linked past the table", [&](std::string& b) { patch_u32(b, header(b, symtab, sh_link), 90); },
       "invalid ELF symbol string table"},
      {"symbol table linked to a non-string section",
       [&](std::string& b) { patch_u32(b, header(b, symtab, sh_link), sample.text); },
       "invalid ELF symbol string table"},
      {"relocations for a section past the table",
       [&](std::string& b) { patch_u32(b, header(b, sample.rel, sh_info), 70); },
       "invalid ELF sh_info for relocation section"},
      {"relocations for a relocation section",
       [&](std::string& b) { patch_u32(b, header(b, sample.rel, sh_info), sample.rela); },
       "unsupported ELF sh_info for relocation section"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damages do not add up.
    std::string bytes = good;
    c.damage(bytes);
    auto object = ElfObject::parse(view(bytes));
    // Must stop the test on failure: the lines below call `error()`, which is undefined on a
    // result that holds a value.
    ASSERT_FALSE(object) << c.what;
    EXPECT_EQ(object.error().kind, ElfErrorKind::Object) << c.what;
    EXPECT_EQ(object.error().message, c.message) << c.what;
    ASSERT_TRUE(object.error().cause) << c.what;
    EXPECT_EQ(object.error().cause->text, c.message) << c.what;
  }
}

// Compressed sections are checked when they are read: the parse succeeds,
// the contents fail.
TEST(ElfObject, DamagedCompressedSections) {
  const Sample sample;
  struct Case {
    const char* what;
    std::function<void(std::string&, std::size_t)> damage;  // the section's header and data offsets
    std::string message;
  };
  // The section's data starts with the Elf32_Chdr: type, size, alignment.
  auto data = [](const std::string& b, std::size_t h) {
    // Copied in the host's byte order, so this works where the host matches the little-endian
    // sample.
    std::uint32_t offset;
    std::memcpy(&offset, b.data() + h + sh_offset, 4);
    return std::size_t{offset};
  };
  // Type and size are the words at 0 and 4 of the 12-byte compression header, so a section of 8
  // bytes cannot hold it. The size 0x7FFFFFFF exceeds 1032 times the stream length plus 64 and is
  // refused before any buffer is allocated. With 302 the output buffer is full one byte early, so
  // inflate does not reach the end of the stream.
  const Case cases[] = {
      {"shorter than its compression header", [](std::string& b, std::size_t h) { patch_u32(b, h + sh_size, 8); },
       "invalid ELF compressed section header"},
      {"compression type 2", [&](std::string& b, std::size_t h) { patch_u32(b, data(b, h), 2); },
       "unsupported ELF compression type 2"},
      {"a size zlib cannot reach", [&](std::string& b, std::size_t h) { patch_u32(b, data(b, h) + 4, 0x7FFFFFFF); },
       "invalid zlib compressed data"},
      {"a size one byte short", [&](std::string& b, std::size_t h) { patch_u32(b, data(b, h) + 4, 302); },
       "invalid zlib compressed data"},
      {"a damaged stream",
       [&](std::string& b, std::size_t h) {
         // Starts at 14: 12 bytes of compression header and 2 of zlib header stay intact, so the
         // failure comes from the deflate data itself.
         for (std::size_t i = data(b, h) + 14; i < data(b, h) + 22; ++i) b[i] = '\x55';
       },
       "invalid zlib compressed data"},
  };
  for (const Case& c : cases) {
    std::string bytes = sample.writer.build();
    c.damage(bytes, section_header_offset(bytes, sample.zdata));
    auto object = ElfObject::parse(view(bytes));
    // Succeeds because parsing reads the contents of the name, symbol and string tables only, not
    // those of ordinary sections.
    ASSERT_TRUE(object) << c.what << ": " << object.error().display();
    auto contents = object->section_contents(sample.zdata);
    ASSERT_FALSE(contents) << c.what;
    EXPECT_EQ(contents.error().display(), "object error: " + c.message) << c.what;
  }
}

TEST(ElfObject, SegmentBytesOutsideTheFile) {
  std::string bytes = sample_bytes();
  auto object = ElfObject::parse(view(bytes));
  ASSERT_TRUE(object);
  // The last pair would wrap to 1 if offset and size were added, and so seem to fit. The reader
  // subtracts the offset from the file size instead. The first element names the pair type so that
  // the others can be plain braces.
  for (auto [offset, size] : {std::pair<std::uint64_t, std::uint64_t>{bytes.size(), 1}, {bytes.size() + 1, 0},
                              {0, bytes.size() + 1}, {~std::uint64_t{0}, 2}}) {
    auto contents = object->segment_contents({.file_offset = offset, .file_size = size});
    ASSERT_FALSE(contents) << offset << " " << size;
    EXPECT_EQ(contents.error().display(), "object error: ELF segment lies outside the file");
  }
  // The boundary that is still allowed: an empty range starting exactly at the end of the file.
  EXPECT_EQ(object->segment_contents({.file_offset = bytes.size(), .file_size = 0})->size(), 0u);
}

// The section header table comes last, so every cut of the object loses
// part of it: each prefix is refused as an Object error. (Run under the
// sanitizer build, this also shows that no prefix is read past its end.)
TEST(ElfObject, EveryTruncationIsRefused) {
  const std::string bytes = sample_bytes();
  // The whole object parses, so each refusal below is due to the cut alone.
  ASSERT_TRUE(ElfObject::parse(view(bytes)));
  // Different checks answer as the prefix grows: below 16 bytes the identification check, below 52
  // the header length check, and from there on the section header table check.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    std::string prefix = bytes.substr(0, length);  // its own allocation, so a read past it is caught
    auto object = ElfObject::parse(view(prefix));
    ASSERT_FALSE(object) << "length " << length;
    EXPECT_EQ(object.error().kind, ElfErrorKind::Object) << "length " << length;
    EXPECT_FALSE(object.error().message.empty()) << "length " << length;
  }
}

}  // namespace
}  // namespace tarn_elf
