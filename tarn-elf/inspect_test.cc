// inspect_object on objects built by the test writer: header checks, the
// symbol classification, relocation types, section names, the JSON layout
// (names with C1 and bidirectional controls escaped), and hostile objects
// (which must give an error, never a crash).
#include "inspect.h"

#include <gtest/gtest.h>

#include <random>

#include "control_texts.h"
#include "elf_writer.h"

namespace tarn_elf {
namespace {

using tarn_elf_testing::ObjectWriter;
using tarn_elf_testing::patch_u32;
using tarn_elf_testing::section_header_offset;

// Exercises inspect_object and summary_json on objects assembled in memory. A typical test fills
// an ObjectWriter, turns it into a std::string with build(), sometimes patches or cuts those
// bytes, and passes them through view(). The span from view() borrows the string, so the string
// must live until inspect_object returns; a temporary in the same expression does. ObjectSummary
// owns its strings, which is why tests may read it after that temporary is gone.
std::span<const std::uint8_t> view(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Success gives a fixed text instead of touching an absent error, so a table case that wrongly
// passes shows up as an ordinary string mismatch.
std::string error_text(const std::string& bytes) {
  auto result = inspect_object(view(bytes));
  if (result) return "(no error)";
  return result.error().display();
}

std::string minimal_object() {
  ObjectWriter writer;
  writer.add_text(".text", std::string(8, '\0'));
  return writer.build();
}

TEST(InspectObject, HeaderChecksComeBeforeTheReader) {
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  std::string valid = minimal_object();

  // Wrong in both class and machine: the expected text is the one about ELF32, which pins that the
  // class is tested before the machine.
  ObjectWriter wide;
  wide.elf_class = ELFCLASS64;
  wide.machine = EM_X86_64;
  ObjectWriter big;
  big.byte_order = ELFDATA2MSB;
  ObjectWriter arm;
  // EM_ARM is 40, so the message has to read 0x28.
  arm.machine = EM_ARM;
  std::string bad_magic = valid;
  bad_magic[1] = 'e';

  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"empty", "", not_elf32},
      {"19 bytes of a valid object", valid.substr(0, 19), not_elf32},
      {"bad magic", bad_magic, not_elf32},
      {"64-bit x86-64 object reports the class, not the machine", wide.build(), not_elf32},
      {"big-endian", big.build(), not_elf32},
      {"32-bit ARM", arm.build(), "link error: ELF machine 0x28 is not Vardell"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.bytes), c.expected) << c.what;

  // Twenty bytes with the right identification and machine get past the
  // header checks and fail in the reader.
  auto short_header = inspect_object(view(valid.substr(0, 20)));
  // Must be an assertion that stops the test, because the lines below dereference the error, and
  // then its cause.
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().kind, ElfErrorKind::Object);
  ASSERT_TRUE(short_header.error().cause);
  EXPECT_EQ(short_header.error().display(), "object error: " + short_header.error().cause->text);
}

TEST(InspectObject, ClassifiesSymbolsAndCollectsRelocationTypes) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(32, '\0'));
  auto data = writer.add_data(".data", std::string(8, '\0'));
  // Has a name and is left out for its STT_FILE type.
  writer.add_symbol({.name = "kernel.cpp", .binding = STB_LOCAL, .type = STT_FILE, .section = SHN_ABS});
  writer.add_symbol({.name = "", .binding = STB_LOCAL, .type = STT_SECTION, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "helper", .binding = STB_LOCAL, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  // A local "$d" is missing from the expected definitions while the global "$global" further down
  // is present, so the dollar sign alone does not exclude a name.
  writer.add_symbol({.name = "$d", .binding = STB_LOCAL, .type = STT_NOTYPE, .section = static_cast<std::uint16_t>(data)});
  // The same local name a second time: the expected list holds "helper" twice, because the summary
  // does not merge equal names.
  writer.add_symbol({.name = "helper", .binding = STB_LOCAL, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "local_label", .binding = STB_LOCAL, .type = STT_NOTYPE, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "sect", .binding = STB_LOCAL, .type = STT_SECTION, .section = static_cast<std::uint16_t>(data)});
  writer.add_symbol({.name = "main", .binding = STB_GLOBAL, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "$global", .binding = STB_GLOBAL, .type = STT_NOTYPE, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "Table", .binding = STB_WEAK, .type = STT_OBJECT, .section = static_cast<std::uint16_t>(data)});
  // From here to "reserved" the symbols are absolute, common, thread-local or in a reserved
  // section index. None of them is expected in either list.
  writer.add_symbol({.name = "absolute", .value = 0x100, .type = STT_NOTYPE, .section = SHN_ABS});
  writer.add_symbol({.name = "common", .value = 4, .type = STT_OBJECT, .section = SHN_COMMON});
  writer.add_symbol({.name = "tls", .type = STT_TLS, .section = static_cast<std::uint16_t>(data)});
  writer.add_symbol({.name = "reserved", .type = STT_FUNC, .section = 0xFF10});
  // SHN_XINDEX lies in the reserved range too, yet this symbol is expected among the definitions,
  // unlike "reserved" above.
  writer.add_symbol({.name = "escaped", .type = STT_FUNC, .section = SHN_XINDEX});
  // An undefined "main" beside the defined one: the lists are filled per symbol, so the name
  // appears in both.
  writer.add_symbol({.name = "main", .type = STT_NOTYPE, .section = SHN_UNDEF});
  auto external = writer.add_symbol({.name = "external", .type = STT_NOTYPE, .section = SHN_UNDEF});
  writer.add_symbol({.name = "", .section = SHN_UNDEF});
  // Each record is offset, type, symbol. Types 3, 1, 3 here and 17 below must come out as 1, 3,
  // 17.
  writer.add_relocations(text, {{0, 3, external}, {4, 1, external}, {8, 3, external}});
  // The final argument selects records with an addend, which is why the section is expected as
  // .rela.data and the one above as .rel.text.
  writer.add_relocations(data, {{0, 17, external, -4}}, true);

  auto summary = inspect_object(view(writer.build()));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->architecture, "Vardell");
  EXPECT_EQ(summary->sections,
            (std::vector<std::string>{".text", ".data", ".rel.text", ".rela.data", ".symtab", ".strtab", ".shstrtab"}));
  // Order is by byte value, so "$" (0x24) precedes "T" (0x54), which precedes the lower-case
  // names.
  EXPECT_EQ(summary->defined_symbols,
            (std::vector<std::string>{"$global", "Table", "escaped", "helper", "helper", "local_label", "main"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"external", "main"}));
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{1, 3, 17}));
}

TEST(InspectObject, RelocationsApplyOnlyThroughTheSymbolTable) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(16, '\0'));
  auto symbol = writer.add_symbol({.name = "f", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  writer.add_relocations(text, {{0, 4, symbol}});
  // Linked to another table (here the section itself): not this object's
  // relocations. Applying to section 0: dynamic-style, ignored.
  writer.add_relocations(text, {{0, 9, symbol}}, false, text);
  writer.add_relocations(0, {{0, 7, symbol}});
  auto summary = inspect_object(view(writer.build()));
  ASSERT_TRUE(summary) << summary.error().display();
  // The skipped sections carry types 9 and 7, so a wrongly accepted one would be visible here by
  // its number.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{4}));
}

TEST(InspectObject, PrintsPrettyJsonInFieldOrder) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(4, '\0'));
  writer.add_symbol({.name = "run", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  auto summary = inspect_object(view(writer.build()));
  ASSERT_TRUE(summary);
  // Compares the whole text, which fixes the key order, the two-space indentation, the [] form of
  // an empty array and the missing final newline at once.
  EXPECT_EQ(summary_json(*summary),
            "{\n"
            "  \"architecture\": \"Vardell\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"run\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [],\n"
            "  \"relocation_types\": []\n"
            "}");
}

// Section and symbol names reach the summary's JSON with C1 and
// bidirectional controls escaped.
TEST(InspectObject, ControlsInNamesAreEscapedInTheJson) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    // The summary is filled by hand, so these names reach the JSON writer without passing through
    // the ELF reader, which might drop some of them.
    const ObjectSummary summary{.architecture = "Vardell", .sections = {c.text}, .defined_symbols = {c.text},
                                .undefined_symbols = {c.text}};
    const std::string text = summary_json(summary);
    const std::string escaped = "\"" + c.json + "\"";
    std::size_t count = 0;
    // Counts the quoted, escaped form. Three hits are needed, one each from sections,
    // defined_symbols and undefined_symbols; an unescaped copy in one of them would lower the
    // count.
    for (std::size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << text;
  }
}

TEST(InspectObject, UnreadableNamesAreDroppedNotErrors) {
  ObjectWriter writer;
  // The override points the name far past the end of the string table, while the section itself
  // stays valid and usable.
  auto text = writer.add_section({.name = ".text", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR,
                                  .data = std::string(4, '\0'), .name_offset_override = 0x7fff0000});
  // The byte 0xff cannot occur in UTF-8, and neither can the 0xc0 in the symbol name below. This
  // covers names that lie inside the table but do not decode.
  writer.add_section({.name = "bad\xff", .type = SHT_PROGBITS});
  writer.add_symbol({.name = "lost", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text),
                     .name_offset_override = 0x10000});
  writer.add_symbol({.name = "not\xc0utf8", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  // Shows that a symbol's listing depends on its own name only: its section has no readable name,
  // yet the symbol is expected.
  writer.add_symbol({.name = "kept", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  auto summary = inspect_object(view(writer.build()));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"kept"}));
}

// Builds an object with a symbol table and a relocation section, then lets
// `corrupt` damage it; the result must be an Object error.
void expect_object_error(const char* what, const std::function<void(ObjectWriter&)>& configure,
                         const std::function<void(std::string&)>& corrupt = {}) {
  ObjectWriter writer;
  configure(writer);
  std::string bytes = writer.build();
  // The default argument is an empty std::function, and calling one throws, so cases that are
  // malformed by configuration alone skip this step.
  if (corrupt) corrupt(bytes);
  auto result = inspect_object(view(bytes));
  // A fatal assertion in a void helper returns from the helper only. The caller goes on to its
  // next case, and `what` tells which one failed.
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().kind, ElfErrorKind::Object) << what << ": " << result.error().display();
}

TEST(InspectObject, MalformedStructureIsAnObjectError) {
  // Shared base for the patching cases. The resulting section indices are 1 for .text, 2 for its
  // relocation section and 3 for the symbol table; the patches below rely on them, so adding a
  // section here would shift their targets.
  auto text_with_relocations = [](ObjectWriter& writer) {
    auto text = writer.add_text(".text", std::string(8, '\0'));
    auto symbol = writer.add_symbol({.name = "f", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
    writer.add_relocations(text, {{0, 4, symbol}});
  };
  expect_object_error("relocation section naming a section past the table", [](ObjectWriter& writer) {
    writer.add_text(".text", std::string(8, '\0'));
    writer.add_relocations(40, {{0, 4, 0}});
  });
  expect_object_error("relocation section naming itself", [](ObjectWriter& writer) {
    writer.add_text(".text", std::string(8, '\0'));
    // With .text as section 1, the relocation section being added is section 2, so it names
    // itself.
    writer.add_relocations(2, {{0, 4, 0}});
  });
  expect_object_error("relocation section naming another relocation section", [](ObjectWriter& writer) {
    auto text = writer.add_text(".text", std::string(8, '\0'));
    auto rel = writer.add_relocations(text, {{0, 4, 0}});
    writer.add_relocations(rel, {{0, 4, 0}});
  });
  expect_object_error("symbol table past the end of the file", text_with_relocations, [](std::string& bytes) {
    // Offset 16 in an ELF32 section header is sh_offset. The patched value is far beyond the
    // buffer while the size stays as written.
    patch_u32(bytes, section_header_offset(bytes, 3) + 16, 0x7ffffff0);
  });
  expect_object_error("relocation records past the end of the file", text_with_relocations, [](std::string& bytes) {
    // Offset 20 is sh_size, so here the start of the records is right and their extent is not.
    patch_u32(bytes, section_header_offset(bytes, 2) + 20, 0x10000000);
  });
  // Offset 24 is sh_link, which for a symbol table selects its string table; the object has far
  // fewer than 99 sections.
  expect_object_error("symbol table linked to a section past the table", text_with_relocations,
                      [](std::string& bytes) { patch_u32(bytes, section_header_offset(bytes, 3) + 24, 99); });
  // Offset 32 of the file header is e_shoff. Setting it to the file size leaves no room for even
  // one section header.
  expect_object_error("section header table past the end", text_with_relocations,
                      [](std::string& bytes) { patch_u32(bytes, 32, static_cast<std::uint32_t>(bytes.size())); });
  // Offset 48 is e_shnum: far more headers are claimed than the file can hold.
  expect_object_error("absurd section count", text_with_relocations,
                      [](std::string& bytes) { tarn_elf_testing::patch_u16(bytes, 48, 0xfff0); });
  // Offset 46 is e_shentsize. An ELF32 section header takes 40 bytes; 64 is the ELF64 size.
  expect_object_error("wrong section header entry size", text_with_relocations,
                      [](std::string& bytes) { tarn_elf_testing::patch_u16(bytes, 46, 64); });
}

TEST(InspectObject, EveryTruncationFailsCleanly) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(64, 'x'));
  auto symbol = writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  writer.add_relocations(text, {{0, 4, symbol}, {8, 3, symbol}}, true);
  std::string bytes = writer.build();
  // The uncut object has to succeed first, or the failures in the loop would prove nothing about
  // truncation.
  ASSERT_TRUE(inspect_object(view(bytes)));
  // Covers each shorter length from 0 to one byte less than the whole. Lengths under 20 stop at
  // the header check, the others have to be caught by the reader.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto result = inspect_object(view(bytes.substr(0, length)));
    EXPECT_FALSE(result) << "length " << length;
  }
}

TEST(InspectObject, RandomDamageNeverCrashes) {
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(32, 'x'));
  auto data = writer.add_data(".data", "compressible compressible compressible");
  writer.add_section({.name = ".zdata", .type = SHT_PROGBITS, .flags = SHF_ALLOC, .data = std::string(100, 'z'),
                      .compressed = true});
  auto symbol = writer.add_symbol({.name = "entry", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  writer.add_symbol({.name = "value", .type = STT_OBJECT, .section = static_cast<std::uint16_t>(data)});
  writer.add_relocations(text, {{0, 4, symbol}, {8, 3, symbol}}, true);
  writer.add_relocations(data, {{0, 4, symbol}});
  const std::string original = writer.build();
  // A fixed seed with std::mt19937 yields the same sequence on each platform, so a failing round
  // can be reproduced.
  std::mt19937 random(1234);
  int successes = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = original;
    // One to four bytes are changed in a fresh copy, so damage does not build up from round to
    // round.
    int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      // Damage the identification only past the checked bytes.
      std::size_t at = 20 + random() % (bytes.size() - 20);
      // About a quarter of the writes store 0xff, which favours very large field values; the
      // others keep the low byte of a random number.
      bytes[at] = static_cast<char>(random() % 4 == 0 ? 0xff : random());
    }
    // Either outcome is accepted for a single round; only the count is used afterwards.
    if (inspect_object(view(bytes))) ++successes;
  }
  // Some damage lands in contents that do not matter; the point is that
  // nothing crashed or read outside the buffer (see the sanitizer build).
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace tarn_elf
