// package-inspect run as a user runs it: the summary, binding and tile
// lines exactly, and the error report for missing, malformed and invalid
// packages and for a tile that is not there.
#include <gtest/gtest.h>

#include "package_builder.h"
#include "process.h"

namespace {

using tarn_testing::run_cli;
using tarn_testing::ScratchDir;
namespace builder = tarn_package_builder;
namespace pkg = tarn_package;

// The report and the log lines share standard output (LogsAroundTheReport shows them interleaved),
// so tests that compare the output exactly switch logging off.
const tarn_testing::ProcessOptions quiet{.env = {{"TARN_LOG", "off"}}};

// Builds a package whose counts mostly differ from one another, so that a swapped field in the
// summary line shows up. The tests below hard-code totals derived from these values; changing one
// here means changing their expected text.
pkg::Application inspected_application() {
  pkg::Application app = builder::minimal_application();
  app.compiler_version = "velc 2.1 (build 7)";
  // With tiles numbered 4 and 5 at positions 0 and 1, a lookup by position instead of by physical
  // number gives a wrong result.
  app.tiles.at(0).physical_tile = 4;
  // The first segment occupies 0x40 (64) bytes of memory but stores 0x30 (48); the second occupies
  // 0x1000 (4096) and stores none. This keeps memorySize and dataBytes apart in the expected
  // lines.
  app.tiles.push_back(pkg::TileImage{5, 0x4d000, 0x4d0f0, 0xe7000,
                                     {pkg::Segment{0x4d000, 0x40, std::vector<std::uint8_t>(0x30, 1), 0x1a},
                                      pkg::Segment{0xe7000, 0x1000, {}, 0}}});
  // The name holds a quote, a backslash, a tab and the control byte 1, to exercise the escapes
  // used inside quoted names.
  app.inputs = {pkg::Binding{"in \"a\"\\b\t\x01", "f32", {2, 3}, {pkg::RegionSlice{4, 0x4c100, 0, 8}}}};
  // An empty shape prints as [] and an empty slice list as 0. The second output has slices on both
  // tiles, yet remains one binding line with slices=2.
  app.outputs = {pkg::Binding{"out", "u8", {}, {}},
                 pkg::Binding{"profile.cycles", "u32", {1}, {pkg::RegionSlice{5, 0x4d100, 0, 4}, pkg::RegionSlice{4, 0x4c100, 4, 4}}}};
  app.entry_points = {pkg::EntryPoint{"main", 1, 0}};
  // One page against two calls: the summary has to count calls, so counting pages would print 1
  // instead of 2.
  app.host_exchange.pages = {pkg::HostPage{0, 64}};
  app.host_exchange.calls = {pkg::HostCall{.name = "a"}, pkg::HostCall{.name = "b"}};
  return app;
}

TEST(PackageInspectCommand, SummaryBindingsAndTile) {
  ScratchDir dir;
  builder::write_package(dir / "app.tarn", inspected_application());
  // storedBytes is 64: 16 from the minimal application's tile plus 48 from the first segment of
  // tile 5.
  const std::string summary =
      "producer=velc 2.1 (build 7) tiles=2 storedBytes=64 inputs=1 outputs=2 weights=0 entries=1 calls=2\n";

  auto plain = run_cli({"package-inspect", (dir / "app.tarn").string()}, quiet);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, summary);

  // The options are given tile first, but the binding lines still precede the tile lines, because
  // the handler fixes the order. With no weights in the package, no weight line appears.
  auto full = run_cli({"package-inspect", (dir / "app.tarn").string(), "--tile", "5", "--bindings"}, quiet);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(full.out, summary +
                          "binding kind=input name=\"in \\\"a\\\"\\\\b\\t\\u{1}\" dtype=f32 shape=[2, 3] slices=1\n"
                          "binding kind=output name=\"out\" dtype=u8 shape=[] slices=0\n"
                          "binding kind=output name=\"profile.cycles\" dtype=u32 shape=[1] slices=2\n"
                          "tile=5 entry=0x4d000 command=0x4d0f0 diagnostic=0xe7000 segments=2\n"
                          "segment address=0x4d000 memorySize=64 dataBytes=48 flags=0x1a\n"
                          "segment address=0xe7000 memorySize=4096 dataBytes=0 flags=0x0\n");
}

// Pins where the log lines fall: both reading lines come before the summary, since the package is
// read before anything is printed, and the completion line follows it.
TEST(PackageInspectCommand, LogsAroundTheReport) {
  ScratchDir dir;
  builder::write_package(dir / "app.tarn", builder::minimal_application());
  auto result = run_cli({"package-inspect", (dir / "app.tarn").string()}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tarn_testing::strip_timestamps(result.out),
            "  INFO reading application package\n"
            "  INFO application package read tiles=1 compiler=test-compiler\n"
            "producer=test-compiler tiles=1 storedBytes=16 inputs=0 outputs=0 weights=0 entries=0 calls=0\n"
            "  INFO command completed\n");
}

// Text from a crafted package cannot add lines or reach the terminal as
// control sequences, in the result lines or in the log line naming the
// compiler.
TEST(PackageInspectCommand, PackageTextIsPrintedEscaped) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string producer, name, dtype;
    // producer_shown is expected twice, in the log line and in the summary line; binding_line is
    // the whole expected line.
    std::string producer_shown, binding_line;
  };
  // The inputs carry real control bytes, while the raw strings hold the visible backslash text
  // expected for them. Literals such as "\x9b" "2J" are split because a hex escape swallows
  // following hex digits. The last case shows that quotes, backslashes and accented letters
  // outside a quoted name pass through unchanged.
  const Case cases[] = {
      {"forged line", "v1 tiles=0\nhostRun=PASS", "in", "f32\rshape=[9]", R"(v1 tiles=0\nhostRun=PASS)",
       R"(binding kind=input name="in" dtype=f32\rshape=[9] shape=[2] slices=0)"},
      {"colour, title and clear screen", "\x1b[31mred\x1b[0m\x1b]0;owned\x07\x1b[2J", "\x1b[8mhidden", "\x1b[1mu8",
       R"(\u{1b}[31mred\u{1b}[0m\u{1b}]0;owned\u{7}\u{1b}[2J)",
       R"(binding kind=input name="\u{1b}[8mhidden" dtype=\u{1b}[1mu8 shape=[2] slices=0)"},
      {"C1 and bidi controls", "a\xc2\x9b" "2Jb\xe2\x80\xae", "in", "f\xc2\x85" "32", R"(a\u{9b}2Jb\u{202e})",
       R"(binding kind=input name="in" dtype=f\u{85}32 shape=[2] slices=0)"},
      {"ordinary text as before", "velc \"2.1\" \\ caf\xc3\xa9", "in", "bf16 'x'", "velc \"2.1\" \\ caf\xc3\xa9",
       R"(binding kind=input name="in" dtype=bf16 'x' shape=[2] slices=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pkg::Application app = builder::minimal_application();
    app.compiler_version = c.producer;
    app.inputs = {pkg::Binding{c.name, c.dtype, {2}, {}}};
    builder::write_package(dir / "app.tarn", app);
    // Logging is turned on explicitly, as the log line naming the compiler is under test too.
    auto result = run_cli({"package-inspect", (dir / "app.tarn").string(), "--bindings"},
                          {.env = {{"TARN_LOG", "info"}}});
    ASSERT_EQ(result.status, 0) << result.err;
    // Comparing the whole output, not searching within it, is what catches an extra line forged by
    // the package text.
    EXPECT_EQ(tarn_testing::strip_timestamps(result.out),
              "  INFO reading application package\n"
              "  INFO application package read tiles=1 compiler=" + c.producer_shown + "\n"
              "producer=" + c.producer_shown +
                  " tiles=1 storedBytes=16 inputs=1 outputs=0 weights=0 entries=0 calls=0\n" +
                  c.binding_line + "\n"
              "  INFO command completed\n");
  }
}

TEST(PackageInspectCommand, MissingTileFailsAfterTheOtherLines) {
  ScratchDir dir;
  pkg::Application app = inspected_application();
  app.tiles.at(0).segments.clear();  // no segments: storedBytes counts data only
  builder::write_package(dir / "app.tarn", app);
  // Tile 0 is a position here, not a physical tile.
  auto result = run_cli({"package-inspect", (dir / "app.tarn").string(), "--bindings", "--tile", "0"}, quiet);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: package has no physical tile 0\n");
  // One summary line, one input and two outputs make four lines; a fifth would mean that tile
  // output was printed despite the failure.
  auto lines = tarn_testing::lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "producer=velc 2.1 (build 7) tiles=2 storedBytes=48 inputs=1 outputs=2 weights=0 entries=1 calls=2");
  EXPECT_TRUE(lines[3].starts_with("binding kind=output name=\"profile.cycles\""));
}

TEST(PackageInspectCommand, FailuresPrintNothingAndReportTheError) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // An empty err means that the message is matched by its prefix alone.
    std::string err;
  };
  pkg::Application duplicate = builder::minimal_application();
  duplicate.tiles.push_back(duplicate.tiles.at(0));
  // The plan names tile 4, which this application has, so the step kind 7 is the reason for the
  // failure.
  pkg::Application bad_kind = inspected_application();
  bad_kind.profile_tiles = {pkg::TileProfilePlan{4, {builder::make_step(0, static_cast<pkg::ProfileStepKind>(7))}}};
  auto good = builder::package_bytes(builder::minimal_application());
  std::vector<Case> cases = {
      {"duplicate tile", builder::package_bytes(duplicate), "Error: invalid package: duplicate physical tile 0\n"},
      {"other schema version", builder::package_bytes(builder::minimal_application(), {.schema_version = 3}),
       "Error: invalid package: incompatible package header\n"},
      {"enum 7", builder::package_bytes(bad_kind),
       "Error: unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.\n\n"
       "Caused by:\n    Enum value or union discriminant 7 was not present in the schema.\n"},
      {"non-UTF-8 compiler", builder::package_bytes([] {
         auto a = builder::minimal_application();
         // The byte 0xfe cannot occur in UTF-8, so decoding fails at index 0.
         a.compiler_version = "\xfe";
         return a;
       }()),
       "Error: invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0\n\n"
       "Caused by:\n    invalid utf-8 sequence of 1 bytes from index 0\n"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    builder::write_bytes(dir / "bad.tarn", c.bytes);
    // Asking for bindings as well makes the empty output check stronger: neither the summary nor a
    // binding line may appear before the package has been read and validated.
    auto result = run_cli({"package-inspect", (dir / "bad.tarn").string(), "--bindings"}, quiet);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    if (c.err.empty())
      EXPECT_TRUE(result.err.starts_with("Error: Cap'n Proto error: ")) << result.err;
    else
      EXPECT_EQ(result.err, c.err);
  }
}

// The open error passes through the handler without a path or other context added to it.
TEST(PackageInspectCommand, MissingFileIsTheBareSystemError) {
  auto result = run_cli({"package-inspect", "no/such.tarn"}, quiet);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
