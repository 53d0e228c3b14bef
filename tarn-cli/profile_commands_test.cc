// profile-extract, profile-inspect, profile-query and profile-calibrate, run
// as the real binary on packages and reports written by the package builder.
// Result lines, JSON and files are compared exactly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "package_builder.h"
#include "process.h"
#include "tarn_package.h"

namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_package::TileProfile;
using tarn_testing::lines_of;
using tarn_testing::ScratchDir;

// Results only: the log line "command completed" is switched off.
tarn_testing::ProcessResult run(const std::vector<std::string>& args, const ScratchDir& dir) {
  // Arguments name files relative to the scratch directory, because that is the working directory
  // of the child process. Result and error lines therefore show short names such as p.profile that
  // are the same on each run, which the exact comparisons below need.
  return tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
}

// The parts of a step that the tests vary. The defaults describe a compute step without a kernel,
// so a test names just the fields it cares about. Designated initializers must follow declaration
// order, so moving a field here can stop the callers from compiling.
struct StepSpec {
  ProfileStepKind kind = ProfileStepKind::Compute;
  std::string operation = "op";
  std::string kernel;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::vector<tarn_package::ProfileMetadata> metadata = {};
  std::uint32_t exchange_event_cycles = 0;
  std::vector<tarn_package::ProfileExchangeActivity> activities = {};
};

// Builds a new ProfileStep from the spec on each call and wraps it with share_step. start and end
// are raw counter values, not offsets: the commands print offsets from the earliest start, so a
// sample at 1600 in a report that begins at 1000 shows as 600.
CycleSample sample(const StepSpec& wanted, std::uint32_t start, std::uint32_t end) {
  ProfileStep step;
  step.kind = wanted.kind;
  step.operation = wanted.operation;
  step.kernel = wanted.kernel;
  step.phase = wanted.phase;
  step.epoch = wanted.epoch;
  step.metadata = wanted.metadata;
  step.exchange_event_cycles = wanted.exchange_event_cycles;
  step.exchange_activities = wanted.activities;
  return CycleSample{tarn_package::share_step(std::move(step)), start, end};
}

// Three tiles at 1.5 GHz. Origin 1000; span 1500 cycles.
//   tile 3: mm [0,600) phase 1, exchange (no kernel) [600,700) phase 2, a\b [700,1500) phase 3
//   tile 1: mm [100,500) phase 1, idle (no kernel) [500,600) phase 2
//   tile 2: mm [0,50) phase 1
ProfileReport query_report() {
  // One spec used on three tiles with lengths 600, 400 and 50, so grouping has to join samples
  // across tiles. The tiles are listed as 3, 1, 2, which keeps tile order apart from tile number.
  StepSpec mm{.operation = "layer0/matmul", .kernel = "mm", .phase = 1};
  return ProfileReport{1'500'000'000,
                       {TileProfile{3,
                                    {sample(mm, 1000, 1600),
                                     sample({.kind = ProfileStepKind::Exchange, .operation = "exch", .phase = 2}, 1600, 1700),
                                     sample({.operation = "conv", .kernel = "a\\b", .phase = 3}, 1700, 2500)}},
                        TileProfile{1,
                                    {sample(mm, 1100, 1500),
                                     sample({.kind = ProfileStepKind::Idle, .operation = "idle", .phase = 2}, 1500, 1600)}},
                        TileProfile{2, {sample(mm, 1000, 1050)}}}};
}

// timelineCycles counts overlapping time once, while workCycles adds up the lengths. [0,600),
// [100,500) and [0,50) cover 600 cycles together but sum to 600 + 400 + 50 = 1050. The p95 of the
// sorted lengths 50, 400, 600 is the middle one: with so few samples the rank rounds down and does
// not reach the maximum.
const std::string kMmGroup =
    "name=\"mm\" phases=1 tiles=3 samples=3 timelineCycles=600 workCycles=1050 range=0..600 p95=400 max=600";
// The kernel is a\b with one backslash. The command prints it escaped as two, and the C++ literal
// doubles each of those again, hence four here.
const std::string kBackslashGroup =
    "name=\"a\\\\b\" phases=1 tiles=1 samples=1 timelineCycles=800 workCycles=800 range=700..1500 p95=800 max=800";
// Steps with an empty kernel share one group whatever their kind: the idle step at [500,600) and
// the exchange at [600,700). They touch without overlapping, so timeline and work are both 200.
const std::string kNoKernelGroup =
    "name=\"(no kernel)\" phases=1 tiles=2 samples=2 timelineCycles=200 workCycles=200 range=500..700 p95=100 max=100";

// Runs one report through many option sets and compares the whole output, so a change in field
// order, number format or group order fails here.
TEST(ProfileQuery, TextLines) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", query_report());
  using Lines = std::vector<std::string>;
  struct Case {
    // Appended after the profile name. Filters change the matched count and the groups, but the
    // first line keeps 3 tiles and a span of 1500 cycles, even for MatMul, which matches nothing
    // because --operation-contains respects case. Offset 550 selects [0,600) and [500,600) but not
    // [100,500), which has already ended.
    std::vector<std::string> options;
    Lines lines;
  };
  // Without --sort-by, a\b with a timeline of 800 comes before mm with 600, although mm has more
  // work cycles. By name, the order is that of the bytes, so the parenthesis of (no kernel)
  // precedes the letters. Sample lines come longest first, 800 before 600. Sorting by samples
  // leaves compute and idle tied at one each, and the longer compute group leads. Every first line
  // shows 1500 / 1.5 GHz = 0.001 ms.
  const std::vector<Case> cases = {
      {{}, {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", kBackslashGroup, kMmGroup, kNoKernelGroup}},
      {{"--samples", "2"},
       {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", kBackslashGroup, kMmGroup, kNoKernelGroup,
        "sample tile=3 range=700..1500 cycles=800 phase=3/0 operation=\"conv\" kernel=\"a\\\\b\"",
        "sample tile=3 range=0..600 cycles=600 phase=1/0 operation=\"layer0/matmul\" kernel=\"mm\""}},
      {{"--sort-by", "name"}, {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", kNoKernelGroup, kBackslashGroup, kMmGroup}},
      {{"--kind", "exchange", "--samples", "5"},
       {"tiles=3 matched=1/6 spanCycles=1500 spanMs=0.001000",
        "name=\"(no kernel)\" phases=1 tiles=1 samples=1 timelineCycles=100 workCycles=100 range=600..700 p95=100 max=100",
        "sample tile=3 range=600..700 cycles=100 phase=2/0 operation=\"exch\" kernel=\"\""}},
      // Tiles 3, 3 and 1 select the tile set {1, 3}.
      {{"--tile", "3", "--tile", "3", "--tile", "1", "--group-by", "tile"},
       {"tiles=3 matched=5/6 spanCycles=1500 spanMs=0.001000",
        "name=\"tile 3\" phases=3 tiles=1 samples=3 timelineCycles=1500 workCycles=1500 range=0..1500 p95=600 max=800",
        "name=\"tile 1\" phases=2 tiles=1 samples=2 timelineCycles=500 workCycles=500 range=100..600 p95=100 max=400"}},
      {{"--operation-contains", "matmul", "--kernel", "mm", "--phase", "1", "--group-by", "phase"},
       {"tiles=3 matched=3/6 spanCycles=1500 spanMs=0.001000",
        "name=\"phase 1/0\" phases=1 tiles=3 samples=3 timelineCycles=600 workCycles=1050 range=0..600 p95=400 max=600"}},
      {{"--operation-contains", "MatMul"}, {"tiles=3 matched=0/6 spanCycles=1500 spanMs=0.001000"}},
      {{"--at-offset", "550", "--group-by", "kind", "--sort-by", "samples"},
       {"tiles=3 matched=2/6 spanCycles=1500 spanMs=0.001000",
        "name=\"compute\" phases=1 tiles=1 samples=1 timelineCycles=600 workCycles=600 range=0..600 p95=600 max=600",
        "name=\"idle\" phases=1 tiles=1 samples=1 timelineCycles=100 workCycles=100 range=500..600 p95=100 max=100"}},
      {{"--group-by", "operation", "--sort-by", "maximum-cycles", "--limit", "2"},
       {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000",
        "name=\"conv\" phases=1 tiles=1 samples=1 timelineCycles=800 workCycles=800 range=700..1500 p95=800 max=800",
        "name=\"layer0/matmul\" phases=1 tiles=3 samples=3 timelineCycles=600 workCycles=1050 range=0..600 p95=400 max=600"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"profile-query", "p.profile"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = run(args, dir);
    // Adds the options to any failure message from the checks below, since the cases share the
    // same lines of test code.
    SCOPED_TRACE(testing::PrintToString(c.options));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), c.lines);
    // Checked on the raw text, because a list of lines need not show whether the last one was
    // terminated.
    EXPECT_EQ(result.out.back(), '\n');
  }
}

TEST(ProfileQuery, DefaultLimitIsTwentyAndZeroMeansAll) {
  ScratchDir dir;
  // One tile with 25 samples, each with a kernel of its own, gives 25 groups of 5 cycles. That is
  // more than the default limit, so the cut is visible.
  ProfileReport report{1000, {TileProfile{0, {}}}};
  for (std::uint32_t i = 0; i < 25; ++i)
    report.tiles[0].samples.push_back(sample({.kernel = "k" + std::to_string(i)}, i * 10, i * 10 + 5));
  tarn_package_builder::write_profile(dir / "p.profile", report);
  // The added 1 is the summary line, which the limit does not count.
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile"}, dir).out).size(), 1u + 20u);
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "0"}, dir).out).size(), 1u + 25u);
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "3"}, dir).out).size(), 1u + 3u);
  // Groups of equal length come in order of their first offset.
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "1"}, dir).out).at(1),
            "name=\"k0\" phases=1 tiles=1 samples=1 timelineCycles=5 workCycles=5 range=0..5 p95=5 max=5");
}

// Checks both the raw text, for framing and indentation, and the parsed values.
TEST(ProfileQuery, JsonOutput) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", query_report());
  auto result = run({"profile-query", "p.profile", "--json", "--samples", "1", "--at-offset", "10"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  // Guards the next checks: front() needs a character, and size() - 2 would wrap around on a
  // shorter output.
  ASSERT_GE(result.out.size(), 3u);
  EXPECT_EQ(result.out.front(), '{');
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "}\n");
  // ordered_json keeps keys in the order of the text. The plain json type sorts them, and the key
  // list below could then not check the order written.
  auto json = nlohmann::ordered_json::parse(result.out);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clockHz", "tileCount", "sampleCount", "matchedSampleCount",
                                            "profileSpanCycles", "profileSpanMs", "atOffset", "groups", "samples"}));
  EXPECT_EQ(json["clockHz"], 1500000000u);
  EXPECT_EQ(json["matchedSampleCount"], 2);  // mm on tiles 3 and 2 covers offset 10; tile 1 starts at 100
  EXPECT_EQ(json["atOffset"], 10);
  EXPECT_DOUBLE_EQ(json["profileSpanMs"].get<double>(), 0.001);
  ASSERT_EQ(json["groups"].size(), 1u);
  EXPECT_EQ(json["groups"][0]["name"], "mm");
  // The two matched samples last 600 cycles on tile 3 and 50 on tile 2, so the work is 650 and the
  // mean 325. The filter picks whole samples and does not clip them at the offset.
  EXPECT_EQ(json["groups"][0]["workCycles"], 650);
  EXPECT_EQ(json["groups"][0]["meanCycles"], 325.0);
  ASSERT_EQ(json["samples"].size(), 1u);
  // With --samples 1 the longest match is kept: 600 cycles on tile 3 rather than 50 on tile 2.
  EXPECT_EQ(json["samples"][0]["physicalTile"], 3);
  EXPECT_EQ(json["samples"][0]["kind"], "compute");
  // Two-space indentation.
  EXPECT_NE(result.out.find("\n  \"clockHz\": 1500000000,\n"), std::string::npos);
}

TEST(ProfileInspect, Totals) {
  ScratchDir dir;
  using tarn_package::ProfileExchangeActivityKind;
  // Both exchange samples use this spec: 100 scheduled cycles, of which 30 send and 50 receive.
  // Over two samples that gives 60 send and 100 receive cycles, and 2 * (100 - 30 - 50) = 40 idle
  // cycles.
  StepSpec exchange{.kind = ProfileStepKind::Exchange, .phase = 5, .exchange_event_cycles = 100,
                    .activities = {{ProfileExchangeActivityKind::Send, 0, 30}, {ProfileExchangeActivityKind::Receive, 0, 50}}};
  // The tiles enter the exchange at 500 and 510, so 10 cycles are arrival wait. From the later
  // start to the last end at 620 is the measured phase of 110 cycles, and the 10 beyond the
  // scheduled 100 are the boundary. The compute sample adds to samples alone, and tile 2 counts as
  // a tile though it recorded nothing.
  ProfileReport report{1000,
                       {TileProfile{0, {sample(exchange, 500, 620), sample({.kernel = "k"}, 620, 700)}},
                        TileProfile{1, {sample(exchange, 510, 600)}}, TileProfile{2, {}}}};
  tarn_package_builder::write_profile(dir / "p.profile", report);
  auto result = run({"profile-inspect", "p.profile"}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "clockHz=1000 tiles=3 samples=3 exchangeSamples=2 describedExchangeSamples=2 sendIntervals=2 "
            "receiveIntervals=2 estimatedSendWorkCycles=60 estimatedReceiveWorkCycles=100 "
            "estimatedExchangeIdleWorkCycles=40 measuredExchangePhaseCycles=110 scheduledExchangeEventCycles=100 "
            "exchangeArrivalWaitCycles=10 exchangePhaseBoundaryCycles=10\n");

  // A report without tiles has no earliest start and no phases, and must still print the full line
  // with zeros.
  tarn_package_builder::write_profile(dir / "empty.profile", ProfileReport{7, {}});
  EXPECT_EQ(run({"profile-inspect", "empty.profile"}, dir).out,
            "clockHz=7 tiles=0 samples=0 exchangeSamples=0 describedExchangeSamples=0 sendIntervals=0 "
            "receiveIntervals=0 estimatedSendWorkCycles=0 estimatedReceiveWorkCycles=0 "
            "estimatedExchangeIdleWorkCycles=0 measuredExchangePhaseCycles=0 scheduledExchangeEventCycles=0 "
            "exchangeArrivalWaitCycles=0 exchangePhaseBoundaryCycles=0\n");
  // The final log line follows the result when logging is on.
  auto logged = tarn_testing::run_cli({"profile-inspect", "empty.profile"}, {.cwd = dir.path()});
  // This run goes through run_cli directly, without TARN_LOG=off, so the log line appears on
  // standard output after the result. Its time changes from run to run and is removed before the
  // comparison.
  auto logged_lines = lines_of(tarn_testing::strip_timestamps(logged.out));
  ASSERT_EQ(logged_lines.size(), 2u);
  EXPECT_EQ(logged_lines[0].substr(0, 10), "clockHz=7 ");
  EXPECT_TRUE(logged_lines[1].ends_with(" INFO command completed")) << logged_lines[1];
}

// Both reading commands must fail in the same way for the same bad file: status 1 and one message
// on standard error.
TEST(ProfileCommands, ReaderFailures) {
  ScratchDir dir;
  // Well formed apart from the schema version, so the failure comes from the version check and not
  // from decoding.
  tarn_package_builder::write_profile(dir / "v5.profile", ProfileReport{1, {}}, {.schema_version = 5});
  tarn_testing::write_file(dir / "garbage.profile", "not a message");
  for (const char* command : {"profile-inspect", "profile-query"}) {
    auto missing = run({command, "missing.profile"}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    auto v5 = run({command, "v5.profile"}, dir);
    EXPECT_EQ(v5.status, 1);
    EXPECT_EQ(v5.err, "Error: invalid package: unsupported profile schema version 5\n");
    auto garbage = run({command, "garbage.profile"}, dir);
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.out, "");
    // rfind with position 0 tests for a prefix. The rest of the message is left open and printed
    // on failure.
    EXPECT_EQ(garbage.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << garbage.err;
  }
}

// minimal_application plus an output "A" of 16 bytes and "profile.cycles"
// with tile 0's counters at offset 8 (bytes 24..35 of the runtime output),
// and a two-step plan for tile 0.
tarn_package::Application profiled_application() {
  // Outputs lie one after another in the runtime file, so their order here fixes the byte
  // positions. A takes bytes 0 to 15, and the counter slice at offset 8 of the next output starts
  // at 16 + 8 = 24.
  auto application = tarn_package_builder::minimal_application();
  application.outputs.push_back({.name = "A", .dtype = "u8", .shape = {16},
                                 .slices = {{.tile = 0, .tile_address = 0x50000, .file_offset = 0, .size = 16}}});
  application.outputs.push_back({.name = "profile.cycles", .dtype = "u32", .shape = {3},
                                 .slices = {{.tile = 0, .tile_address = 0x51000, .file_offset = 8, .size = 12}}});
  // B would extend the output far past the counters, yet the file from runtime_output stops after
  // byte 35 and extraction succeeds. The file has to reach the end of the counters, not the end of
  // the last output.
  application.outputs.push_back({.name = "B", .dtype = "u8", .shape = {4096},
                                 .slices = {{.tile = 0, .tile_address = 0x52000, .file_offset = 0, .size = 4096}}});
  // Two steps go with three counters: each step runs from its own counter to the next one, so n
  // steps need n + 1 values.
  application.profile_tiles.push_back(
      {.physical_tile = 0,
       .steps = {tarn_package_builder::make_step(0, ProfileStepKind::Compute, "op0", "k0"),
                 tarn_package_builder::make_step(1, ProfileStepKind::Exchange, "op1", "")}});
  return application;
}

std::string runtime_output() {
  // Filler that is not zero, so counters read from a wrong offset would give values unlike the
  // expected ones.
  std::string bytes(24, '\x55');
  // Three little-endian 32-bit counters: 16, 48 and 32. The explicit length 12 is needed because
  // the literal contains zero bytes, and without it the string would end after the first byte. The
  // last value is below the one before it, as after a counter wrap.
  bytes += std::string("\x10\x00\x00\x00\x30\x00\x00\x00\x20\x00\x00\x00", 12);
  return bytes;
}

TEST(ProfileExtract, WritesTheReport) {
  ScratchDir dir;
  auto application = profiled_application();
  tarn_package_builder::write_package(dir / "app.tarn", application);
  tarn_testing::write_file(dir / "run.bin", runtime_output());

  auto result = run({"profile-extract", "app.tarn", "run.bin", "-o", "out.profile"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  // 36 is the size of run.bin, 24 filler bytes plus 12 counter bytes, not the total size of the
  // declared outputs.
  EXPECT_EQ(result.out, "package=app.tarn deviceOutputBytes=36 tiles=1 profile=out.profile\n");

  // The file is read back with the library's reader, so the stored values are checked directly and
  // not through another command's text.
  auto file = tarn_package::OwnedFile::open(dir / "out.profile");
  ASSERT_TRUE(file.has_value());
  auto report = ProfileReport::read(std::move(*file));
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->clock_hz, 1500000000u);  // the default clock
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 0u);
  ASSERT_EQ(report->tiles[0].samples.size(), 2u);
  // Neighbouring samples share a counter: 16 to 48 for the first step, then 48 to 32 for the
  // second.
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 16u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 48u);
  EXPECT_EQ(report->tiles[0].samples[1].start_cycle, 48u);
  EXPECT_EQ(report->tiles[0].samples[1].end_cycle, 32u);  // stored as counted
  // The counters carry times alone. Kind, operation and kernel come from the package's plan, and
  // each step must arrive in the report unchanged.
  EXPECT_EQ(report->tiles[0].samples[0].step_value(), application.profile_tiles[0].steps[0]);
  EXPECT_EQ(report->tiles[0].samples[1].step_value(), application.profile_tiles[0].steps[1]);

  // The report feeds the other commands; the wrapped second sample lasts 2^32 - 16 cycles.
  auto inspect = run({"profile-inspect", "out.profile"}, dir);
  // Cut before the exchange totals, so the check covers the clock and the counts.
  EXPECT_EQ(inspect.out.substr(0, inspect.out.find(" exchangeSamples")), "clockHz=1500000000 tiles=1 samples=2");

  // --clock-hz, and paths shown as typed with non-UTF-8 bytes replaced.
  std::string odd = "odd\xff.profile";
  // Also covers the --option=value form. The byte 0xff cannot occur in UTF-8, so the result line
  // shows U+FFFD, the bytes EF BF BD, in its place.
  auto custom = run({"profile-extract", "app.tarn", "run.bin", "--clock-hz=1000", "--output", odd}, dir);
  ASSERT_EQ(custom.status, 0) << custom.err;
  EXPECT_EQ(custom.out, "package=app.tarn deviceOutputBytes=36 tiles=1 profile=odd\xEF\xBF\xBD.profile\n");
  // Opening the report under the raw name shows that the replacement affects the printed text and
  // not the file's name.
  EXPECT_EQ(run({"profile-inspect", odd}, dir).out.substr(0, 13), "clockHz=1000 ");
}

TEST(ProfileExtract, Failures) {
  ScratchDir dir;
  tarn_package_builder::write_package(dir / "app.tarn", profiled_application());
  // 35 bytes is one less than the counters need, so the last counter is cut in its final byte.
  tarn_testing::write_file(dir / "short.bin", runtime_output().substr(0, 35));
  tarn_testing::write_file(dir / "run.bin", runtime_output());
  auto no_binding = tarn_package_builder::minimal_application();
  tarn_package_builder::write_package(dir / "plain.tarn", no_binding);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : {
           Case{{"app.tarn", "short.bin"}, "Error: invalid package: profile binding exceeds runtime output\n"},
           Case{{"plain.tarn", "run.bin"}, "Error: invalid package: application has no cycle profile binding\n"},
           Case{{"missing.tarn", "run.bin"}, "Error: No such file or directory (os error 2)\n"},
           Case{{"app.tarn", "missing.bin"}, "Error: No such file or directory (os error 2)\n"},
           Case{{"app.tarn", "run.bin", "--output", "no/such/dir/out.profile"}, "Error: No such file or directory (os error 2)\n"},
       }) {
    std::vector<std::string> args = {"profile-extract"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases with two arguments get the usual output path. The last case brings its own --output
    // into a directory that does not exist.
    if (c.args.size() == 2) args.insert(args.end(), {"-o", "out.profile"});
    auto result = run(args, dir);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // A failed extraction must leave no report behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.profile"));
  }
}

// One tile is enough here, because calibration groups by kernel and metadata.
ProfileReport calibration_report(std::uint64_t clock_hz, std::vector<CycleSample> samples) {
  return ProfileReport{clock_hz, {TileProfile{0, std::move(samples)}}};
}

// Two profiles merge into one database. The kernel add lasts 7 cycles in a.profile and 9 in
// b.profile, while its exchange step of 83 cycles is not measured. The mm sample has 10 cycles for
// 4 invocations, 2.5 each, stored as 3. Its shape becomes a dimension of the key, but invocations
// and reason do not.
TEST(ProfileCalibrate, WritesTheDatabase) {
  ScratchDir dir;
  tarn_package_builder::write_profile(
      dir / "a.profile",
      calibration_report(1000, {sample({.kernel = "mm", .metadata = {{"shape", "4"}, {"invocations", "4"}, {"reason", "x"}}}, 0, 10),
                                sample({.kernel = "add"}, 10, 17),
                                sample({.kind = ProfileStepKind::Exchange, .kernel = "add"}, 17, 100)}));
  tarn_package_builder::write_profile(dir / "b.profile", calibration_report(1000, {sample({.kernel = "add"}, 0, 9)}));

  auto result = run({"profile-calibrate", "a.profile", "b.profile", "-o", "db.json", "--build-id", "b1"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "profiles=2 measurements=2 output=db.json\n");
  // Compared byte for byte: add comes before mm although mm was recorded first, the median and p95
  // of 7 and 9 are the lower value, and no newline follows the last brace.
  EXPECT_EQ(tarn_testing::read_file(dir / "db.json"),
            R"({
  "schemaVersion": 1,
  "target": "tarn21",
  "buildId": "b1",
  "clockHz": 1000,
  "measurements": [
    {
      "key": {
        "kernel": "add",
        "dimensions": {}
      },
      "samples": 2,
      "minimumCycles": 7,
      "medianCycles": 7,
      "p95Cycles": 7,
      "maximumCycles": 9
    },
    {
      "key": {
        "kernel": "mm",
        "dimensions": {
          "shape": "4"
        }
      },
      "samples": 1,
      "minimumCycles": 3,
      "medianCycles": 3,
      "p95Cycles": 3,
      "maximumCycles": 3
    }
  ]
})");

  // An existing file is truncated; --target is taken as given.
  tarn_testing::write_file(dir / "db.json", std::string(5000, 'x'));
  auto again = run({"profile-calibrate", "b.profile", "--output", "db.json", "--build-id", "b2", "--target", "other"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;
  // Parsing also proves the truncation: any x left after the closing brace would make it throw.
  auto json = nlohmann::ordered_json::parse(tarn_testing::read_file(dir / "db.json"));
  EXPECT_EQ(json["target"], "other");
  EXPECT_EQ(json["buildId"], "b2");
  EXPECT_EQ(json["measurements"].size(), 1u);
}

// Files are reported in argument order, and no failure may create the database.
TEST(ProfileCalibrate, Failures) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "a.profile", calibration_report(1000, {sample({.kernel = "k"}, 0, 10)}));
  // It has no samples, but its clock of 2000 still conflicts with the 1000 of a.profile.
  tarn_package_builder::write_profile(dir / "fast.profile", calibration_report(2000, {}));
  tarn_package_builder::write_profile(dir / "v5.profile", ProfileReport{1000, {}}, {.schema_version = 5});
  tarn_testing::write_file(dir / "garbage.profile", "not a message at all");

  // Puts the profiles, in the order given, before fixed output and build options, so the cases
  // differ in their inputs alone.
  auto run_calibrate = [&](std::vector<std::string> profiles) {
    std::vector<std::string> args = {"profile-calibrate"};
    args.insert(args.end(), profiles.begin(), profiles.end());
    args.insert(args.end(), {"-o", "db.json", "--build-id", "b"});
    return run(args, dir);
  };
  // The unsupported version comes before the missing file, so it is the one reported. The later
  // call swaps the two and gets the other error.
  auto v5 = run_calibrate({"a.profile", "v5.profile", "missing.profile"});
  EXPECT_EQ(v5.status, 1);
  EXPECT_EQ(v5.out, "");
  EXPECT_EQ(v5.err,
            "Error: reading v5.profile\n\nCaused by:\n    invalid package: unsupported profile schema version 5\n");
  auto garbage = run_calibrate({"a.profile", "garbage.profile"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.err.rfind("Error: reading garbage.profile\n\nCaused by:\n", 0), 0u) << garbage.err;
  EXPECT_NE(garbage.err.find("Cap'n Proto error: "), std::string::npos) << garbage.err;
  auto missing = run_calibrate({"a.profile", "missing.profile", "v5.profile"});
  // A file that cannot be opened gives the bare system message, while one that opens but cannot be
  // decoded is named with its cause.
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
  auto clocks = run_calibrate({"a.profile", "fast.profile"});
  EXPECT_EQ(clocks.status, 1);
  EXPECT_EQ(clocks.err, "Error: profile clock frequencies differ\n");
  // One check after the four failing runs covers them together, since they share the same output
  // name.
  EXPECT_FALSE(std::filesystem::exists(dir / "db.json"));

  // Here the input is good and the write fails, so the error comes from the output path.
  auto unwritable = run({"profile-calibrate", "a.profile", "-o", "no/such/dir/db.json", "--build-id", "b"}, dir);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
