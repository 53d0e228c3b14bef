// profile-extract run as the real binary on a package and runtime output
// written by the test: the report it writes, its result line and its
// failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"
#include "tarn_package.h"

namespace {

using namespace tarn_cli_testing;

// minimal_application plus an output "A" of 16 bytes and "profile.cycles"
// with tile 0's counters at offset 8 (bytes 24..35 of the runtime output),
// and a two-step plan for tile 0.
tarn_package::Application profiled_application() {
  auto application = tarn_package_builder::minimal_application();
  // Outputs follow each other in the runtime output, so these 16 bytes push the next output's
  // start to 16.
  application.outputs.push_back({.name = "A", .dtype = "u8", .shape = {16},
                                 .slices = {{.tile = 0, .tile_address = 0x50000, .file_offset = 0, .size = 16}}});
  // Three counters bound two steps, because each step runs from one counter to the next. The slice
  // starts at 16 + 8 = 24 and takes 3 x 4 = 12 bytes, up to byte 35.
  application.outputs.push_back({.name = "profile.cycles", .dtype = "u32", .shape = {3},
                                 .slices = {{.tile = 0, .tile_address = 0x51000, .file_offset = 8, .size = 12}}});
  // The runtime output written below ends before this output begins. Extraction must still
  // succeed, so only the bytes of the profile binding have to be present.
  application.outputs.push_back({.name = "B", .dtype = "u8", .shape = {4096},
                                 .slices = {{.tile = 0, .tile_address = 0x52000, .file_offset = 0, .size = 4096}}});
  application.profile_tiles.push_back(
      {.physical_tile = 0,
       .steps = {tarn_package_builder::make_step(0, ProfileStepKind::Compute, "op0", "k0"),
                 tarn_package_builder::make_step(1, ProfileStepKind::Exchange, "op1", "")}});
  return application;
}

std::string runtime_output() {
  // Filler for the bytes before the counters. Reading at a wrong offset would give cycles far from
  // the expected ones.
  std::string bytes(24, '\x55');
  // Little-endian counters 16, 48 and 32. The explicit length is needed because the text holds
  // zero bytes, and a plain conversion would stop at the first one.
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
  EXPECT_EQ(result.out, "package=app.tarn deviceOutputBytes=36 tiles=1 profile=out.profile\n");

  auto file = tarn_package::OwnedFile::open(dir / "out.profile");
  // The opened file is moved out of the result next, so a failure has to end the test here.
  ASSERT_TRUE(file.has_value());
  auto report = ProfileReport::read(std::move(*file));
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->clock_hz, 1500000000u);  // the default clock
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 0u);
  ASSERT_EQ(report->tiles[0].samples.size(), 2u);
  // The counters 16, 48, 32 give the samples 16 to 48 and 48 to 32. The middle counter is both the
  // end of the first and the start of the second.
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 16u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 48u);
  EXPECT_EQ(report->tiles[0].samples[1].start_cycle, 48u);
  EXPECT_EQ(report->tiles[0].samples[1].end_cycle, 32u);  // stored as counted
  // Compares whole steps by value, so each sample must carry its planned step, in plan order,
  // through writing and reading.
  EXPECT_EQ(report->tiles[0].samples[0].step_value(), application.profile_tiles[0].steps[0]);
  EXPECT_EQ(report->tiles[0].samples[1].step_value(), application.profile_tiles[0].steps[1]);

  // The report feeds the other commands; the wrapped second sample lasts 2^32 - 16 cycles.
  auto inspect = run({"profile-inspect", "out.profile"}, dir);
  // Only the text before the exchange count is compared, so later fields of the line do not matter
  // here.
  EXPECT_EQ(inspect.out.substr(0, inspect.out.find(" exchangeSamples")), "clockHz=1500000000 tiles=1 samples=2");

  // --clock-hz, and paths shown as typed with non-UTF-8 bytes replaced.
  std::string odd = "odd\xff.profile";
  auto custom = run({"profile-extract", "app.tarn", "run.bin", "--clock-hz=1000", "--output", odd}, dir);
  ASSERT_EQ(custom.status, 0) << custom.err;
  // The byte 0xFF never occurs in valid UTF-8, so the printed path shows U+FFFD, the three bytes
  // EF BF BD. The file itself keeps the raw byte in its name, as the next command opens it by that
  // name.
  EXPECT_EQ(custom.out, "package=app.tarn deviceOutputBytes=36 tiles=1 profile=odd\xEF\xBF\xBD.profile\n");
  // The 13 characters include the space after the number, so a longer number such as 10000 would
  // not pass.
  EXPECT_EQ(run({"profile-inspect", odd}, dir).out.substr(0, 13), "clockHz=1000 ");
}

TEST(ProfileExtract, Failures) {
  ScratchDir dir;
  tarn_package_builder::write_package(dir / "app.tarn", profiled_application());
  // One byte less than the 36 that the binding needs, which cuts into the last counter.
  tarn_testing::write_file(dir / "short.bin", runtime_output().substr(0, 35));
  tarn_testing::write_file(dir / "run.bin", runtime_output());
  auto no_binding = tarn_package_builder::minimal_application();
  // This package has no "profile.cycles" output, so there is nothing to extract from, even with a
  // complete runtime output.
  tarn_package_builder::write_package(dir / "plain.tarn", no_binding);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case fails at a different step: checking the binding against the output size, finding the
  // binding, opening the package, opening the device output, and writing the report.
  // Operating-system errors appear without a path.
  for (const Case& c : {
           Case{{"app.tarn", "short.bin"}, "Error: invalid package: profile binding exceeds runtime output\n"},
           Case{{"plain.tarn", "run.bin"}, "Error: invalid package: application has no cycle profile binding\n"},
           Case{{"missing.tarn", "run.bin"}, "Error: No such file or directory (os error 2)\n"},
           Case{{"app.tarn", "missing.bin"}, "Error: No such file or directory (os error 2)\n"},
           Case{{"app.tarn", "run.bin", "--output", "no/such/dir/out.profile"}, "Error: No such file or directory (os error 2)\n"},
       }) {
    std::vector<std::string> args = {"profile-extract"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases with just two arguments get the usual output. The last case brings its own, and a
    // second one would change what it tests.
    if (c.args.size() == 2) args.insert(args.end(), {"-o", "out.profile"});
    auto result = run(args, dir);
    EXPECT_EQ(result.status, 1) << c.args[0];
    // The result line is printed only after the report has been written, so a failed run leaves
    // standard output empty.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // The cases share one directory, so a report left behind by one of them would also fail the
    // cases after it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.profile"));
  }
}

}  // namespace
