// Writes seed objects for tarn_fuzz_elf_object into the directory named on
// the command line: a plain object, one with REL and RELA records and a
// compressed section, and an executable with a load segment.
#include <filesystem>
#include <iostream>

#include "elf_writer.h"
#include "seed_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tarn_fuzz_elf_seeds DIRECTORY\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  // An existing directory is no error here, and missing parents are made too.
  std::filesystem::create_directories(dir);
  using tarn_elf_testing::ObjectWriter;

  ObjectWriter plain;
  auto text = plain.add_text(".text", std::string(16, '\0'));
  // The fuzz target links with "start" as its entry symbol, so a seed without that name would not
  // supply the entry.
  plain.add_symbol({.name = "start", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  tarn_fuzz::save_seed(dir / "plain.o", plain.build());

  ObjectWriter relocated;
  auto code = relocated.add_text(".text", std::string(32, '\0'));
  auto data = relocated.add_data(".data", std::string(8, '\1'));
  auto packed = relocated.add_section({.name = ".packed", .type = SHT_PROGBITS, .flags = SHF_ALLOC,
                                       .data = std::string(64, 'p'), .compressed = true});
  relocated.add_bss(".bss", 32);
  auto start = relocated.add_symbol({.name = "start", .type = STT_FUNC, .section = static_cast<std::uint16_t>(code)});
  auto value = relocated.add_symbol({.name = "value", .type = STT_OBJECT, .section = static_cast<std::uint16_t>(data)});
  // Given no section, this symbol is undefined; its name matches the external that the fuzz target
  // places at 0x1000.
  auto io = relocated.add_symbol({.name = "io"});
  relocated.add_symbol({.name = "packed", .binding = STB_LOCAL, .type = STT_OBJECT, .section = static_cast<std::uint16_t>(packed)});
  // Each record names its symbol by the index add_symbol returned, so the symbols come first.
  // Offsets 0, 4 and 8 lie inside the 32 bytes of .text.
  relocated.add_relocations(code, {{0, 4, value}, {4, 3, io}, {8, 9, start}});
  // The final true selects RELA, whose records carry their own addend, here 8; the call above
  // leaves it out and gets REL.
  relocated.add_relocations(data, {{0, 4, start, 8}}, true);
  tarn_fuzz::save_seed(dir / "relocated.o", relocated.build());

  ObjectWriter executable;
  executable.file_type = ET_EXEC;
  executable.add_segment({.address = 0x4C000, .data = std::string(1024, '\x13')});
  tarn_fuzz::save_seed(dir / "executable.elf", executable.build());
  return 0;
}
