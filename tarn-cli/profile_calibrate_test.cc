// profile-calibrate run as the real binary on reports written by the
// package builder: the database file compared exactly, and its failures.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"
#include "tarn_package.h"

namespace {

using namespace tarn_cli_testing;

// Puts all samples on one tile, numbered 0. The clock is a parameter so that a test can make
// reports whose clocks disagree.
ProfileReport calibration_report(std::uint64_t clock_hz, std::vector<CycleSample> samples) {
  return ProfileReport{clock_hz, {TileProfile{0, std::move(samples)}}};
}

// Covers what counts as a measurement and how its cycles are worked out. The mm sample takes 10
// cycles over 4 invocations, which is 2.5, and the database must hold 3. The exchange sample also
// names the kernel add, but its 83 cycles must not appear: add has two samples, of 7 and 9 cycles.
// Of mm's metadata only the shape becomes a dimension.
TEST(ProfileCalibrate, WritesTheDatabase) {
  ScratchDir dir;
  tarn_package_builder::write_profile(
      dir / "a.profile",
      calibration_report(1000, {sample({.kernel = "mm", .metadata = {{"shape", "4"}, {"invocations", "4"}, {"reason", "x"}}}, 0, 10),
                                sample({.kernel = "add"}, 10, 17),
                                sample({.kind = ProfileStepKind::Exchange, .kernel = "add"}, 17, 100)}));
  // Uses the same clock as the first report, since calibration refuses reports whose clocks
  // differ.
  tarn_package_builder::write_profile(dir / "b.profile", calibration_report(1000, {sample({.kernel = "add"}, 0, 9)}));

  auto result = run({"profile-calibrate", "a.profile", "b.profile", "-o", "db.json", "--build-id", "b1"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "profiles=2 measurements=2 output=db.json\n");
  // The whole text is compared, so key order, indentation and the missing final newline are all
  // fixed here. The add entry comes before mm although the mm sample is first in its report. With
  // two samples, both the median and p95 are the lower one.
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
  // The 5000 bytes written before are longer than the new database, so any left behind would make
  // the parse below fail.
  auto again = run({"profile-calibrate", "b.profile", "--output", "db.json", "--build-id", "b2", "--target", "other"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;
  auto json = nlohmann::ordered_json::parse(tarn_testing::read_file(dir / "db.json"));
  EXPECT_EQ(json["target"], "other");
  EXPECT_EQ(json["buildId"], "b2");
  EXPECT_EQ(json["measurements"].size(), 1u);
}

TEST(ProfileCalibrate, Failures) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "a.profile", calibration_report(1000, {sample({.kernel = "k"}, 0, 10)}));
  // This report has no samples, so the clocks must be compared even when a report adds no
  // measurement.
  tarn_package_builder::write_profile(dir / "fast.profile", calibration_report(2000, {}));
  tarn_package_builder::write_profile(dir / "v5.profile", ProfileReport{1000, {}}, {.schema_version = 5});
  tarn_testing::write_file(dir / "garbage.profile", "not a message at all");

  // Each run names the same output, so the single check for db.json further down covers all of
  // them.
  auto run_calibrate = [&](std::vector<std::string> profiles) {
    std::vector<std::string> args = {"profile-calibrate"};
    args.insert(args.end(), profiles.begin(), profiles.end());
    args.insert(args.end(), {"-o", "db.json", "--build-id", "b"});
    return run(args, dir);
  };
  // Reports are read in the order given and the first failure ends the run, so missing.profile is
  // never reached. The run further down swaps the two and gets the other error.
  auto v5 = run_calibrate({"a.profile", "v5.profile", "missing.profile"});
  EXPECT_EQ(v5.status, 1);
  EXPECT_EQ(v5.out, "");
  EXPECT_EQ(v5.err,
            "Error: reading v5.profile\n\nCaused by:\n    invalid package: unsupported profile schema version 5\n");
  auto garbage = run_calibrate({"a.profile", "garbage.profile"});
  EXPECT_EQ(garbage.status, 1);
  // Only the start and the library's prefix are compared, as the rest of the message is the
  // library's own wording.
  EXPECT_EQ(garbage.err.rfind("Error: reading garbage.profile\n\nCaused by:\n", 0), 0u) << garbage.err;
  EXPECT_NE(garbage.err.find("Cap'n Proto error: "), std::string::npos) << garbage.err;
  auto missing = run_calibrate({"a.profile", "missing.profile", "v5.profile"});
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
  // Both files read well on their own. The error comes from collating them, so it names no report.
  auto clocks = run_calibrate({"a.profile", "fast.profile"});
  EXPECT_EQ(clocks.status, 1);
  EXPECT_EQ(clocks.err, "Error: profile clock frequencies differ\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "db.json"));

  // The input is good here, so the failure comes from writing the output, and it is the same bare
  // system error as for a missing input.
  auto unwritable = run({"profile-calibrate", "a.profile", "-o", "no/such/dir/db.json", "--build-id", "b"}, dir);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
