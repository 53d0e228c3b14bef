// JSON forms: key order, number forms and nulls, checked by parsing the
// printed text back.
#include <gtest/gtest.h>

#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys = std::vector<std::string>;

TEST(QueryJson, KeysValuesAndNumberForms) {
  ProfileReport r = report({tile(2, {sample(StepSpec{.kind = tarn_package::ProfileStepKind::Compute, .operation = "op",
                                                     .kernel = "k", .phase = 1, .epoch = 2,
                                                     .metadata = {{"b", "1"}, {"a", "2"}}},
                                            0, 30)})},
                           1'500'000'000);
  QueryReport result = query(r, {.group_by = GroupBy::Phase, .sample_limit = 1});
  std::string text = pretty(to_json(result)).value();
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"clockHz\": 1500000000,\n"), std::string::npos);  // two-space indentation
  auto parsed = OrderedJson::parse(text);
  EXPECT_EQ(keys_of(parsed), (Keys{"clockHz", "tileCount", "sampleCount", "matchedSampleCount", "profileSpanCycles",
                                   "profileSpanMs", "atOffset", "groups", "samples"}));
  EXPECT_TRUE(parsed["atOffset"].is_null());
  EXPECT_EQ(parsed["profileSpanCycles"], 30);
  EXPECT_TRUE(parsed["profileSpanMs"].is_number_float());
  EXPECT_DOUBLE_EQ(parsed["profileSpanMs"].get<double>(), 0.00002);
  const auto& group = parsed["groups"][0];
  EXPECT_EQ(keys_of(group), (Keys{"name", "dimensions", "sampleCount", "tileCount", "phaseCount", "phaseCycles",
                                  "phaseMs", "workCycles", "averageActiveTiles", "meanCycles", "p50Cycles",
                                  "p95Cycles", "maximumCycles", "firstOffset", "lastOffset"}));
  EXPECT_EQ(group["name"], "phase 1/2");
  EXPECT_EQ(keys_of(group["dimensions"]), (Keys{"epoch", "phase"}));
  EXPECT_EQ(group["dimensions"]["epoch"], "2");
  EXPECT_TRUE(group["averageActiveTiles"].is_number_float());
  EXPECT_TRUE(group["meanCycles"].is_number_float());
  EXPECT_TRUE(group["p50Cycles"].is_number_unsigned());
  const auto& s = parsed["samples"][0];
  EXPECT_EQ(keys_of(s), (Keys{"physicalTile", "offset", "duration", "phase", "epoch", "kind", "operation", "kernel",
                              "metadata"}));
  EXPECT_EQ(s["kind"], "compute");
  EXPECT_EQ(keys_of(s["metadata"][0]), (Keys{"name", "value"}));
  EXPECT_EQ(s["metadata"][0]["name"], "b");

  // Whole floating values keep a fractional part; a set at_offset is a number.
  QueryReport empty = query(report({}), {.at_offset = 5});
  std::string empty_text = pretty(to_json(empty)).value();
  EXPECT_NE(empty_text.find("\"profileSpanMs\": 0.0,"), std::string::npos);
  EXPECT_NE(empty_text.find("\"atOffset\": 5,"), std::string::npos);
  EXPECT_NE(empty_text.find("\"groups\": [],"), std::string::npos);
}

TEST(CalibrationJson, KeysInOrder) {
  CalibrationDatabase db{1, "tarn21", "id", 1000,
                         {CalibrationMeasurement{{"k", {{"z", "1"}, {"a", "2"}}}, 3, 1, 2, 3, 4}}};
  std::string text = pretty(to_json(db)).value();
  EXPECT_EQ(text.back(), '}');
  auto parsed = OrderedJson::parse(text);
  EXPECT_EQ(keys_of(parsed), (Keys{"schemaVersion", "target", "buildId", "clockHz", "measurements"}));
  const auto& m = parsed["measurements"][0];
  EXPECT_EQ(keys_of(m), (Keys{"key", "samples", "minimumCycles", "medianCycles", "p95Cycles", "maximumCycles"}));
  EXPECT_EQ(keys_of(m["key"]), (Keys{"kernel", "dimensions"}));
  EXPECT_EQ(keys_of(m["key"]["dimensions"]), (Keys{"a", "z"}));
  EXPECT_EQ(m["maximumCycles"], 4);
}

TEST(Json, InvalidUtf8IsAnError) {
  OrderedJson doc = OrderedJson::object();
  doc["x"] = std::string("\xff");
  EXPECT_FALSE(pretty(doc).has_value());
}

}  // namespace
}  // namespace tarn_profile
