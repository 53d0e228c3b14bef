// The object-tool commands run as a user runs them: exit status, standard
// output and the error report.
#include <gtest/gtest.h>

#include <filesystem>

#include "elf_writer.h"
#include "fake_sdk.h"
#include "process.h"

namespace {

using tarn_elf_testing::ObjectWriter;
using tarn_testing::run_cli;
using tarn_testing::ScratchDir;

// Starts the program as a child process for each case and compares its exit status, output and
// error text. The inspect and link tests build their ELF objects in memory, with relocations
// chosen so that the expected bytes can be worked out by hand. The compile tests use a fake SDK
// whose tools log their runs; counting the lines of that log tells a real compile from a cache
// hit. Expected text is exact except where it holds a reader's own wording or a path that changes
// between runs.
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
  // The entries are offset, type and symbol index. Type 3 appears twice and comes before type 1,
  // so the expected list "1, 3" shows that types are sorted and repeats dropped.
  writer.add_relocations(text, {{0, 3, puts}, {4, 1, main_symbol}, {0, 3, puts}});
  tarn_testing::write_file(dir / "kernel.o", writer.build());

  // Logging is off because log lines go to standard output too, and the whole stream is compared
  // below.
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
  // The report prints this machine number in hexadecimal: 40 is 0x28.
  arm.machine = 40;
  // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  std::string random_bytes = "\x7f" "ELF\x01\x01\x01";
  random_bytes += std::string(13, '\0');
  // The string is 20 bytes long here, 7 of identification and 13 zeros. Byte 18 is the low byte of
  // the header's machine field, so this object gets past the check that stops arm.o and fails
  // later, on the filler.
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
  // The description comes from the reader, so just the prefix and the presence of a cause are
  // checked.
  EXPECT_TRUE(result.err.starts_with("Error: object error: ")) << result.err;
  EXPECT_NE(result.err.find("\n\nCaused by:\n    "), std::string::npos) << result.err;
}

// object-link -----------------------------------------------------------

std::uint16_t in(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// "start" (in .text, 8 bytes) stores the address of "io" (undefined) and of
// "value" in the second object's .data.
struct LinkInputs {
  // Complete object files as bytes; a test writes them to whatever names it needs.
  std::string first, second;
  LinkInputs() {
    ObjectWriter a;
    auto text = a.add_text(".text", std::string(8, '\0'));
    a.add_symbol({.name = "start", .type = STT_FUNC, .section = in(text)});
    auto io = a.add_symbol({.name = "io"});
    auto value = a.add_symbol({.name = "value"});
    // Two words of .text are patched: offset 0 receives the address of "io", offset 4 that of
    // "value".
    a.add_relocations(text, {{0, 4, io}, {4, 4, value}});
    first = a.build();
    ObjectWriter b;
    // The alignment of 16 forces a gap after the 8 bytes of .text, so padding between sections is
    // tested as well.
    auto data = b.add_data(".data", tarn_elf_testing::le32(0xabcdef01), 16);
    b.add_symbol({.name = "value", .type = STT_OBJECT, .section = in(data)});
    second = b.build();
  }
};

TEST(ObjectLinkCommand, WritesTheImageAndPrintsItsSummary) {
  ScratchDir dir;
  LinkInputs inputs;
  tarn_testing::write_file(dir / "a.o", inputs.first);
  tarn_testing::write_file(dir / "b.o", inputs.second);
  // The base moves the region, not the image base; the last --symbol wins.
  auto result = run_cli({"object-link", (dir / "a.o").string(), "--base=0x50000", "-o", (dir / "out.bin").string(),
                         "--entry", "start", (dir / "b.o").string(), "--symbol", "io=0x10", "--symbol", "io=0x20"},
                        {.env = {{"TARN_LOG", "off"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  // The size is 8 bytes of .text, 8 of padding and 4 of .data. The three symbols are "start",
  // "value" and "io".
  EXPECT_EQ(result.out, "base=0x4c000 entry=0x50000 bytes=20 symbols=3\n");
  // Read as words: "io" from the last --symbol, then "value" at 0x50010, which is 0x50000 plus 8
  // rounded up to 16; after the padding comes the data itself.
  std::string expected = tarn_elf_testing::le32(0x20) + tarn_elf_testing::le32(0x50010) + std::string(8, '\0') +
                         tarn_elf_testing::le32(0xabcdef01);
  EXPECT_EQ(tarn_testing::read_file(dir / "out.bin"), expected);
}

TEST(ObjectLinkCommand, FailuresWriteNoImage) {
  ScratchDir dir;
  LinkInputs inputs;
  tarn_testing::write_file(dir / "a.o", inputs.first);
  tarn_testing::write_file(dir / "b.o", inputs.second);
  auto missing = run_cli({"object-link", (dir / "a.o").string(), "missing/b.o", "-o", (dir / "out.bin").string(),
                          "--entry", "start"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: read missing/b.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The first object was read without trouble, but a later missing one must stop the command
  // before anything is written.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));

  // Both objects are present, but neither defines "io" and no --symbol supplies it.
  auto undefined = run_cli({"object-link", (dir / "a.o").string(), (dir / "b.o").string(), "-o",
                            (dir / "out.bin").string(), "--entry", "start"});
  EXPECT_EQ(undefined.status, 1);
  EXPECT_EQ(undefined.err, "Error: link error: undefined symbol io\n");
  EXPECT_EQ(undefined.out.find("command completed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));

  auto unwritable = run_cli({"object-link", (dir / "a.o").string(), (dir / "b.o").string(), "-o",
                             (dir / "no-dir" / "out.bin").string(), "--entry", "start", "--symbol", "io=1"});
  EXPECT_EQ(unwritable.status, 1);
  // A failed write is reported bare, without the "read <path>" context that a failed input gets.
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
}

// kernel-compile ----------------------------------------------------------

struct FakeSdk {
  // Must stay the first member: members are initialised in declaration order, and the path below
  // is built from it.
  ScratchDir dir;
  std::filesystem::path sdk = dir / "sdk";
  std::string object;
  FakeSdk() {
    // "{}" is the metadata the fake tools deliver; the cache test reads it back from the entry.
    tarn_elf_testing::write_fake_sdk(sdk, "{}");
    ObjectWriter writer;
    auto text = writer.add_text(".text", std::string(8, '\0'));
    writer.add_symbol({.name = "add", .type = STT_FUNC, .section = in(text)});
    auto helper = writer.add_symbol({.name = "helper", .type = STT_FUNC, .section = in(text)});
    auto out = writer.add_symbol({.name = "out"});
    // Types 5 and 1 are given out of order, to be printed as [1, 5].
    writer.add_relocations(text, {{0, 5, out}, {4, 1, helper}});
    object = writer.build();
    tarn_testing::write_file(dir / "kernel.o", object);
    std::filesystem::create_directories(dir / "kernels");
    // The contents need not be C++, since the fake compiler hands out the kernel.o written above.
    tarn_testing::write_file(dir / "kernels" / "add.cpp", "kernel");
  }
  // Describes a run inside the scratch folder with its own cache and tool log. The variables set
  // to nullopt are removed, so the caller's shell cannot supply an SDK or switch on a failure.
  tarn_testing::ProcessOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
    tarn_testing::ProcessOptions result;
    result.cwd = dir.path();
    result.env = {{"FAKE_SDK_LOG", (dir / "tools.log").string()},
                  {"FAKE_SDK_OBJECT", (dir / "kernel.o").string()},
                  {"TARN_KERNEL_CACHE", (dir / "cache").string()},
                  {"VELMOR_SDK_ENABLED", std::nullopt},
                  {"TARN_LOG", "info"},
                  {"FAKE_VELC_FAIL", std::nullopt},
                  {"FAKE_METADATA_FAIL", std::nullopt}};
    // Assignment, not insert: insert would keep the value set above and ignore, for example, a
    // test's TARN_LOG=debug.
    for (auto& [name, value] : extra) result.env[name] = value;
    return result;
  }
  // One line per tool started, in order. The log does not exist until a tool has run, and that
  // counts as no runs.
  std::vector<std::string> tool_runs() const {
    if (!std::filesystem::exists(dir / "tools.log")) return {};
    return tarn_testing::lines_of(tarn_testing::read_file(dir / "tools.log"));
  }
};

TEST(KernelCompileCommand, PrintsFiveLinesAndReusesTheCache) {
  FakeSdk fake;
  auto first = run_cli({"kernel-compile", "kernels/add.cpp", "--sdk", fake.sdk.string(), "--", "-O3", "-g"},
                       fake.options());
  ASSERT_EQ(first.status, 0) << first.err;
  auto lines = tarn_testing::lines_of(tarn_testing::strip_timestamps(first.out));
  // Two log lines from the compile, five result lines and the completion line.
  ASSERT_EQ(lines.size(), 8u) << first.out;
  EXPECT_EQ(lines[0], "  INFO compiling kernel source=kernels/add.cpp name=add target=tarn21");
  ASSERT_TRUE(lines[1].starts_with("  INFO kernel artifact created object=")) << lines[1];
  std::string object_path = lines[2].substr(std::string("object=").size());
  // The entry's folder name is not known in advance, so it is taken from the printed object path
  // and the other paths are checked against it.
  std::filesystem::path entry = std::filesystem::path(object_path).parent_path();
  EXPECT_EQ(entry.parent_path(), fake.dir / "cache");
  EXPECT_EQ(entry.filename().string().size(), 64u);
  EXPECT_EQ(lines[2], "object=" + (entry / "kernel.o").string());
  EXPECT_EQ(lines[3], "metadata=" + (entry / "kernel.json").string());
  ASSERT_TRUE(lines[4].starts_with("sha256=")) << lines[4];
  // Seven characters for "sha256=" and 64 hexadecimal digits.
  EXPECT_EQ(lines[4].size(), 7u + 64u);
  EXPECT_EQ(lines[5], "defined=add,helper");
  EXPECT_EQ(lines[6], "relocations=[1, 5]");
  EXPECT_EQ(lines[7], "  INFO command completed");
  // The entry is built in a hidden folder beside it, then renamed into place.
  const std::string velc_run = fake.tool_runs().at(0);
  // The output path is the last field of the logged command. It lies in a temporary folder whose
  // name ends unpredictably, so it is read from the log and then checked piece by piece.
  const std::filesystem::path built = velc_run.substr(velc_run.rfind('|') + 1);
  EXPECT_EQ(velc_run, "velc|--target|tarn21|-O3|-g|kernels/add.cpp|-o|" + built.string());
  EXPECT_EQ(built.filename(), "kernel.gp");
  EXPECT_EQ(built.parent_path().parent_path(), entry.parent_path());
  EXPECT_TRUE(built.parent_path().filename().string().starts_with("." + entry.filename().string() + ".tmp-"));
  // The rename took the temporary folder away; a copy would have left it behind.
  EXPECT_FALSE(std::filesystem::exists(built.parent_path()));

  // The SDK from the environment; the same kernel again runs no tool.
  auto second = run_cli({"kernel-compile", "kernels/add.cpp", "--name", "renamed", "--", "-O3", "-g"},
                        fake.options({{"VELMOR_SDK_ENABLED", fake.sdk.string()}, {"TARN_LOG", "debug"}}));
  ASSERT_EQ(second.status, 0) << second.err;
  auto again = tarn_testing::lines_of(tarn_testing::strip_timestamps(second.out));
  // A cache hit logs one line where the compile logged two, so there are seven lines.
  ASSERT_EQ(again.size(), 7u) << second.out;
  EXPECT_EQ(again[0], " DEBUG using cached kernel artifact source=kernels/add.cpp name=renamed");
  // Compares the five result lines, skipping the log lines at both ends. They match although the
  // name is now "renamed", so the name does not select the cache entry.
  EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.end() - 1),
            std::vector<std::string>(lines.begin() + 2, lines.end() - 1));
  // One full compile starts three tools; a count still at 3 shows that the second run started
  // none.
  EXPECT_EQ(fake.tool_runs().size(), 3u);
}

// A failed compile leaves nothing in the cache that a later run could take
// for a result: the next run compiles again and gets the whole entry.
TEST(KernelCompileCommand, AFailedMetadataStepDoesNotPoisonTheCache) {
  FakeSdk fake;
  const std::vector<std::string> args = {"kernel-compile", "kernels/add.cpp", "--sdk", fake.sdk.string()};
  auto failed = run_cli(args, fake.options({{"FAKE_METADATA_FAIL", "1"}}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: tool failed: vel-objdump metadata exited with exit status: 1\n");
  // All three tools were started, so the failure hits the last step, when the object has already
  // been produced.
  EXPECT_EQ(fake.tool_runs().size(), 3u);
  // The cache folder itself remains, but it holds neither an entry nor a temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(fake.dir / "cache"));

  auto again = run_cli(args, fake.options());
  ASSERT_EQ(again.status, 0) << again.err;
  // Three more runs: nothing from the failed attempt was reused.
  EXPECT_EQ(fake.tool_runs().size(), 6u);
  auto lines = tarn_testing::lines_of(tarn_testing::strip_timestamps(again.out));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  INFO compiling kernel source=kernels/add.cpp name=add target=tarn21");
  ASSERT_TRUE(lines[3].starts_with("metadata=")) << lines[3];
  // Nine is the length of "metadata=", which leaves the path.
  EXPECT_EQ(tarn_testing::read_file(lines[3].substr(9)), "{}");

  // An entry whose metadata was emptied afterwards is rebuilt, not used.
  tarn_testing::write_file(lines[3].substr(9), "");
  auto rebuilt = run_cli(args, fake.options());
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  // 6 + 3: an entry with empty metadata counts as missing, and all three tools run again.
  EXPECT_EQ(fake.tool_runs().size(), 9u);
  EXPECT_EQ(tarn_testing::read_file(lines[3].substr(9)), "{}");
}

TEST(KernelCompileCommand, ToolAndSdkFailures) {
  FakeSdk fake;
  // No flags are given here, so the logged command also shows the default, -O2.
  auto failed = run_cli({"kernel-compile", "kernels/add.cpp", "--sdk", fake.sdk.string()},
                        fake.options({{"FAKE_VELC_FAIL", "1"}}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: tool failed: velc exited with exit status: 1\n");
  // The expected line borrows the temporary path from the log itself. Comparing the whole list
  // also shows that no other tool was started after the compiler failed.
  EXPECT_EQ(fake.tool_runs(), std::vector<std::string>{"velc|--target|tarn21|-O2|kernels/add.cpp|-o|" +
                                                       fake.tool_runs().at(0).substr(fake.tool_runs().at(0).rfind('|') + 1)});

  auto nowhere = run_cli({"kernel-compile", "kernels/add.cpp", "--sdk", (fake.dir / "none").string()}, fake.options());
  EXPECT_EQ(nowhere.status, 1);
  // The system error appears twice, once inside the message and once as its cause.
  EXPECT_EQ(nowhere.err,
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

}  // namespace
