// The object-tool commands run as a user runs them: exit status, standard
// output and the error report.
#include <gtest/gtest.h>

#include "elf_writer.h"
#include "process.h"

namespace {

using tarn_elf_testing::ObjectWriter;
using tarn_testing::run_cli;
using tarn_testing::ScratchDir;

TEST(ObjectInspectCommand, MissingFileReportsReadWithTheSystemError) {
  auto result = run_cli({"object-inspect", "no/such.o"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: read no/such.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(result.out.find("command completed"), std::string::npos);
}

TEST(ObjectInspectCommand, PrintsTheSummaryAsPrettyJson) {
  ScratchDir dir;
  ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(8, '\0'));
  auto main_symbol = writer.add_symbol({.name = "main", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  auto puts = writer.add_symbol({.name = "puts"});
  writer.add_relocations(text, {{0, 3, puts}, {4, 1, main_symbol}, {0, 3, puts}});
  tarn_testing::write_file(dir / "kernel.o", writer.build());

  auto result = run_cli({"object-inspect", (dir / "kernel.o").string()}, {.env = {{"TARN_LOG", "off"}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\n"
            "  \"architecture\": \"Vardell\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".rel.text\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"main\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [\n"
            "    \"puts\"\n"
            "  ],\n"
            "  \"relocation_types\": [\n"
            "    1,\n"
            "    3\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(result.err, "");
}

TEST(ObjectInspectCommand, BadObjectsEndWithTheErrorAndStatusOne) {
  ScratchDir dir;
  ObjectWriter arm;
  arm.machine = 40;
  std::string random_bytes = "\x7f" "ELF\x01\x01\x01";
  random_bytes += std::string(13, '\0');
  random_bytes[18] = static_cast<char>(0xF8);
  random_bytes += std::string(100, '\xee');
  struct Case {
    const char* name;
    std::string bytes;
    std::string report;
  } cases[] = {
      {"empty.o", "", "Error: link error: kernel object is not little-endian ELF32\n"},
      {"arm.o", arm.build(), "Error: link error: ELF machine 0x28 is not Vardell\n"},
  };
  for (const Case& c : cases) {
    tarn_testing::write_file(dir / c.name, c.bytes);
    auto result = run_cli({"object-inspect", (dir / c.name).string()});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, c.report) << c.name;
    EXPECT_EQ(result.out.find("command completed"), std::string::npos) << c.name;
  }
  // A reader failure carries the reader's description as its cause.
  tarn_testing::write_file(dir / "garbage.o", random_bytes);
  auto result = run_cli({"object-inspect", (dir / "garbage.o").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: object error: ")) << result.err;
  EXPECT_NE(result.err.find("\n\nCaused by:\n    "), std::string::npos) << result.err;
}

}  // namespace
