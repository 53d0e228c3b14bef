// Calibration: values per invocation, keys and their order, pooling across
// reports, and the two failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using Kind = tarn_package::ProfileStepKind;
using Meta = std::vector<std::pair<std::string, std::string>>;

// Builds small reports from literal steps, samples and tiles and checks the database that comes
// back. A compute step made here passes through sample, tile and report into calibrate, which
// supplies a fixed target and build id and turns an error into a test failure. The failure test
// calls calibrate_profiles directly because it needs the error, and the key order test compares
// keys without any report.
StepSpec compute(std::string kernel, Meta metadata = {}) {
  return StepSpec{.kind = Kind::Compute, .kernel = std::move(kernel), .metadata = std::move(metadata)};
}

CalibrationDatabase calibrate(std::vector<ProfileReport> reports) {
  auto database = calibrate_profiles(reports, "tarn21", "build-7");
  // The streamed error() is evaluated only when the check fails, which matters because reading it
  // from a result that holds a value is undefined.
  EXPECT_TRUE(database.has_value()) << database.error();
  // After a failure the empty database lets the caller go on; a following measurements.at(0) then
  // throws instead of reading past the end.
  return database.value_or(CalibrationDatabase{});
}

TEST(Calibration, Failures) {
  EXPECT_EQ(calibrate_profiles({}, "t", "b").error(), "at least one profile is required");
  // The differing clock comes last, after two that agree, so comparing only the first pair would
  // miss it.
  std::vector<ProfileReport> reports = {report({}, 100), report({}, 100), report({}, 200)};
  EXPECT_EQ(calibrate_profiles(reports, "t", "b").error(), "profile clock frequencies differ");
}

TEST(Calibration, InvocationsRoundUp) {
  struct Case {
    Meta metadata;
    std::uint32_t value;
  };
  // Each sample lasts 10 cycles, and the expected value is 10 divided by the invocations, rounded
  // up: 4 gives 2.5, so 3. Counts that are 0, empty, negative, not wholly numeric or 2^32 (one
  // past the u32 range) act as 1 and give 10. With two entries the first counts: 2 gives 5, where
  // 5 would give 2.
  for (const Case& c : {Case{{{"invocations", "4"}}, 3}, Case{{{"invocations", "5"}}, 2},
                        Case{{{"invocations", "10"}}, 1}, Case{{{"invocations", "0"}}, 10},
                        Case{{{"invocations", ""}}, 10}, Case{{{"invocations", "four"}}, 10},
                        Case{{{"invocations", "4x"}}, 10}, Case{{{"invocations", "-4"}}, 10},
                        Case{{{"invocations", "+4"}}, 3}, Case{{{"invocations", "4294967296"}}, 10},
                        Case{{{"invocations", "2"}, {"invocations", "5"}}, 5}, Case{{}, 10}}) {
    CalibrationDatabase db = calibrate({report({tile(0, {sample(compute("k", c.metadata), 100, 110)})})});
    ASSERT_EQ(db.measurements.size(), 1u);
    EXPECT_EQ(db.measurements[0].minimum_cycles, c.value) << (c.metadata.empty() ? "" : c.metadata[0].second);
    // "invocations" never becomes a dimension.
    EXPECT_TRUE(db.measurements[0].key.dimensions.empty());
  }
  // A wrapped duration is measured modulo 2^32.
  CalibrationDatabase wrapped = calibrate({report({tile(0, {sample(compute("k"), 0xFFFFFFF0u, 0x10)})})});
  // In 32-bit arithmetic 0x10 − 0xFFFFFFF0 is 0x20: 16 cycles up to the wrap and 16 after it.
  EXPECT_EQ(wrapped.measurements.at(0).maximum_cycles, 0x20u);
}

TEST(Calibration, KeysAndDimensions) {
  ProfileReport r = report({tile(0, {
      sample(compute("mm", {{"reason", "a"}, {"shape", "4"}}), 0, 10),
      sample(compute("mm", {{"reason", "b"}, {"shape", "4"}, {"value", "x"}}), 10, 30),
      sample(compute("mm", {{"shape", "8"}}), 30, 40),
      sample(compute("mm", {{"shape", "1"}, {"dtype", "f16"}, {"shape", "8"}}), 40, 50),  // later value wins
      sample(compute("mm"), 50, 51),
      sample(compute("add", {{"zz", "1"}}), 51, 52),
      sample(compute(""), 52, 60),  // compute without a kernel: ignored
      sample(StepSpec{.kind = Kind::Exchange, .kernel = "mm"}, 60, 70),
      sample(StepSpec{.kind = Kind::Synchronization, .kernel = "mm"}, 70, 80),
      sample(StepSpec{.kind = Kind::Idle, .kernel = "zzz"}, 80, 90),
  })});
  CalibrationDatabase db = calibrate({r});
  EXPECT_EQ(db.schema_version, 1u);
  EXPECT_EQ(db.target, "tarn21");
  EXPECT_EQ(db.build_id, "build-7");
  EXPECT_EQ(db.clock_hz, 1'000'000'000u);
  using Dims = std::map<std::string, std::string>;
  std::vector<std::pair<std::string, Dims>> keys;
  for (auto& m : db.measurements) keys.emplace_back(m.key.kernel, m.key.dimensions);
  // Measurements come out in key order, not sample order: add precedes mm, an empty dimension map
  // precedes a filled one, and dtype sorts before shape.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, Dims>>{
                      {"add", {{"zz", "1"}}},
                      {"mm", {}},
                      {"mm", {{"dtype", "f16"}, {"shape", "8"}}},
                      {"mm", {{"shape", "4"}}},
                      {"mm", {{"shape", "8"}}},
                  }));
  // The two "shape 4" samples differ only in "reason" and "value": one measurement.
  EXPECT_EQ(db.measurements[3].samples, 2u);
  EXPECT_EQ(db.measurements[3].minimum_cycles, 10u);
  EXPECT_EQ(db.measurements[3].maximum_cycles, 20u);
}

TEST(Calibration, KeyOrder) {
  auto key = [](std::string kernel, std::map<std::string, std::string> dims) {
    return CalibrationKey{std::move(kernel), std::move(dims)};
  };
  EXPECT_LT(key("a", {{"z", "z"}}), key("b", {}));
  EXPECT_LT(key("a", {}), key("a", {{"a", "a"}}));
  EXPECT_LT(key("a", {{"a", "1"}}), key("a", {{"a", "1"}, {"b", "0"}}));
  // The first differing pair decides, so a=1 sorts before a=2 although its map is longer.
  EXPECT_LT(key("a", {{"a", "1"}, {"z", "0"}}), key("a", {{"a", "2"}}));
  EXPECT_LT(key("a", {{"B", "1"}}), key("a", {{"a", "0"}}));
  EXPECT_LT(key("K", {}), key("k", {}));
  // As an unsigned byte 0xC3 is above 'x' (0x78); as a signed char it would be negative and
  // reverse the order.
  EXPECT_LT(key("k", {{"a", "x"}}), key("k", {{"a", "\xc3\xa9"}}));  // bytes compare unsigned
}

TEST(Calibration, PercentilesAndPooling) {
  // Lays the durations end to end from cycle 0, so each sample's length is the given value and the
  // list order is kept.
  auto values = [](std::vector<std::uint32_t> durations) {
    std::vector<tarn_package::CycleSample> samples;
    std::uint32_t cycle = 0;
    for (auto d : durations) {
      samples.push_back(sample(compute("k"), cycle, cycle + d));
      cycle += d;
    }
    return samples;
  };
  // The expected percentiles fit the zero-based index (n − 1) × p / 100, rounded down, in the
  // sorted list. With two values 0.5 and 0.95 both become 0, so even the p95 is the smaller one;
  // with three, 1 and 1.9 both become 1.
  CalibrationMeasurement two = calibrate({report({tile(0, values({9, 7}))})}).measurements.at(0);
  EXPECT_EQ(two.samples, 2u);
  EXPECT_EQ(two.minimum_cycles, 7u);
  EXPECT_EQ(two.median_cycles, 7u);
  EXPECT_EQ(two.p95_cycles, 7u);
  EXPECT_EQ(two.maximum_cycles, 9u);
  // Two reports with the same clock and two tiles pool into one list.
  CalibrationDatabase pooled = calibrate({report({tile(0, values({9})), tile(1, values({8}))}), report({tile(0, values({7}))})});
  ASSERT_EQ(pooled.measurements.size(), 1u);
  const CalibrationMeasurement& three = pooled.measurements[0];
  EXPECT_EQ(three.samples, 3u);
  EXPECT_EQ(three.median_cycles, 8u);
  EXPECT_EQ(three.p95_cycles, 8u);
  EXPECT_EQ(three.maximum_cycles, 9u);
  // Larger lists: the statistics are those of the sorted list.
  std::mt19937 random(3);
  std::vector<std::uint32_t> many;
  for (int i = 0; i < 1001; ++i) many.push_back(1 + static_cast<std::uint32_t>(random() % 100000));
  // Runs before the sort below, so calibration gets the values unordered and has to order them
  // itself.
  CalibrationMeasurement big = calibrate({report({tile(0, values(many))})}).measurements.at(0);
  std::sort(many.begin(), many.end());
  EXPECT_EQ(big.samples, 1001u);
  EXPECT_EQ(big.minimum_cycles, many.front());
  EXPECT_EQ(big.median_cycles, many[500]);
  EXPECT_EQ(big.p95_cycles, many[950]);
  EXPECT_EQ(big.maximum_cycles, many.back());
  // Reports without compute samples contribute nothing.
  EXPECT_TRUE(calibrate({report({}), report({tile(0, {})})}).measurements.empty());
}

}  // namespace
}  // namespace tarn_profile
