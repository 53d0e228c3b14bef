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
  QueryReport empty = query(report({}), {{.at_offset = 5}});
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

// The text written straight from a query report is the document's text, for
// every form a value can take: escapes, non-ASCII text, empty and filled
// maps and lists, whole, tiny and huge floating values, a set at_offset.
TEST(QueryJson, TextWrittenDirectlyIsTheDocumentText) {
  using tarn_package::ProfileStepKind;
  const std::string awkward = "q\"b\\n\n\t\r\b\f\x01\x1f\x7f \xc3\xa9\xe2\x82\xac";
  ProfileReport r = report({tile(2, {sample(StepSpec{.kind = ProfileStepKind::Compute, .operation = awkward,
                                                     .kernel = "k", .phase = 1, .epoch = 2,
                                                     .metadata = {{"b", awkward}, {"a", "2"}}},
                                            0, 30),
                                     sample(StepSpec{.kind = ProfileStepKind::Idle, .operation = ""}, 40, 41)}),
                            tile(7, {sample(StepSpec{.kind = ProfileStepKind::Exchange, .kernel = awkward}, 3, 1003)})},
                           3);
  std::vector<Query> queries = {{}, {.group_by = GroupBy::Phase, .sample_limit = 5}, {.group_by = GroupBy::Tile},
                                {.group_by = GroupBy::Metadata, .metadata_key = "b", .sample_limit = 1},
                                {{.kind = StepKind::Synchronization}}};
  queries[3].at_offset = 10;  // a filter, so not among the designated fields
  for (const ProfileReport& subject : {r, report({}), report({tile(1, {})}, 7'000'000'000'000'000'000ull)}) {
    for (const Query& q : queries) {
      const QueryReport result = query(subject, q);
      EXPECT_EQ(pretty_json(result).value(), pretty(to_json(result)).value());
    }
  }
  QueryReport odd;
  odd.profile_span_ms = 1e-7;
  odd.groups.push_back(GroupSummary{.name = "g", .phase_ms = 1e21, .average_active_tiles = 0.1, .mean_cycles = 12.0});
  EXPECT_EQ(pretty_json(odd).value(), pretty(to_json(odd)).value());
  // Not UTF-8: the document's error.
  odd.groups[0].dimensions["x"] = "\xff";
  ASSERT_FALSE(pretty_json(odd).has_value());
  EXPECT_EQ(pretty_json(odd).error(), pretty(to_json(odd)).error());
}

TEST(Json, InvalidUtf8IsAnError) {
  OrderedJson doc = OrderedJson::object();
  doc["x"] = std::string("\xff");
  EXPECT_FALSE(pretty(doc).has_value());
}

}  // namespace
}  // namespace tarn_profile
