// JSON forms: key order, number forms and nulls, checked by parsing the
// printed text back; the text against the JSON library's own dump of the
// same document; the streamed query document against the records' one;
// C1 and bidirectional controls escaped; ill-formed UTF-8 replaced.
#include <gtest/gtest.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "control_texts.h"
#include "parallel_tiles.h"
#include "report_fixture.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using OrderedJson = nlohmann::ordered_json;

// Iteration follows the stored order, which for an OrderedJson parsed from text is the order in
// that text. With plain nlohmann::json the keys would be sorted and the order checks would prove
// nothing.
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
  std::string text = pretty_json(result);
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
  std::string empty_text = pretty_json(empty);
  EXPECT_NE(empty_text.find("\"profileSpanMs\": 0.0,"), std::string::npos);
  EXPECT_NE(empty_text.find("\"atOffset\": 5,"), std::string::npos);
  EXPECT_NE(empty_text.find("\"groups\": [],"), std::string::npos);
}

TEST(CalibrationJson, KeysInOrder) {
  CalibrationDatabase db{1, "tarn21", "id", 1000,
                         {CalibrationMeasurement{{"k", {{"z", "1"}, {"a", "2"}}}, 3, 1, 2, 3, 4}}};
  std::string text = pretty_json(db);
  EXPECT_EQ(text.back(), '}');
  auto parsed = OrderedJson::parse(text);
  EXPECT_EQ(keys_of(parsed), (Keys{"schemaVersion", "target", "buildId", "clockHz", "measurements"}));
  const auto& m = parsed["measurements"][0];
  EXPECT_EQ(keys_of(m), (Keys{"key", "samples", "minimumCycles", "medianCycles", "p95Cycles", "maximumCycles"}));
  EXPECT_EQ(keys_of(m["key"]), (Keys{"kernel", "dimensions"}));
  EXPECT_EQ(keys_of(m["key"]["dimensions"]), (Keys{"a", "z"}));
  EXPECT_EQ(m["maximumCycles"], 4);
}

// The query report as a tree of the JSON library, whose dump was the
// document's text before the writer wrote it.
OrderedJson library_tree(const QueryReport& report) {
  const auto map_tree = [](const std::map<std::string, std::string>& map) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [name, value] : map) object[name] = value;
    return object;
  };
  OrderedJson tree = OrderedJson::object();
  tree["clockHz"] = report.clock_hz;
  tree["tileCount"] = report.tile_count;
  tree["sampleCount"] = report.sample_count;
  tree["matchedSampleCount"] = report.matched_sample_count;
  tree["profileSpanCycles"] = report.profile_span_cycles;
  tree["profileSpanMs"] = report.profile_span_ms;
  tree["atOffset"] = report.at_offset ? OrderedJson(*report.at_offset) : OrderedJson(nullptr);
  tree["groups"] = OrderedJson::array();
  for (const GroupSummary& group : report.groups) {
    OrderedJson g = OrderedJson::object();
    g["name"] = group.name;
    g["dimensions"] = map_tree(group.dimensions);
    g["sampleCount"] = group.sample_count;
    g["tileCount"] = group.tile_count;
    g["phaseCount"] = group.phase_count;
    g["phaseCycles"] = group.phase_cycles;
    g["phaseMs"] = group.phase_ms;
    g["workCycles"] = group.work_cycles;
    g["averageActiveTiles"] = group.average_active_tiles;
    g["meanCycles"] = group.mean_cycles;
    g["p50Cycles"] = group.p50_cycles;
    g["p95Cycles"] = group.p95_cycles;
    g["maximumCycles"] = group.maximum_cycles;
    g["firstOffset"] = group.first_offset;
    g["lastOffset"] = group.last_offset;
    tree["groups"].push_back(std::move(g));
  }
  tree["samples"] = OrderedJson::array();
  for (const SampleRecord& sample : report.samples) {
    OrderedJson s = OrderedJson::object();
    s["physicalTile"] = sample.physical_tile;
    s["offset"] = sample.offset;
    s["duration"] = sample.duration;
    s["phase"] = sample.phase;
    s["epoch"] = sample.epoch;
    s["kind"] = sample.kind;
    s["operation"] = sample.operation;
    s["kernel"] = sample.kernel;
    s["metadata"] = OrderedJson::array();
    for (const MetadataEntry& entry : sample.metadata) s["metadata"].push_back({{"name", entry.name}, {"value", entry.value}});
    tree["samples"].push_back(std::move(s));
  }
  return tree;
}

// The text of a query report is the library's dump of the same document,
// for every form a value can take: escapes, non-ASCII text, empty and filled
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
      EXPECT_EQ(pretty_json(result), library_tree(result).dump(2));
    }
  }
  QueryReport odd;
  odd.profile_span_ms = 1e-7;
  odd.groups.push_back(GroupSummary{.name = "g", .phase_ms = 1e21, .average_active_tiles = 0.1, .mean_cycles = 12.0});
  EXPECT_EQ(pretty_json(odd), library_tree(odd).dump(2));
}

// Output pieces as a sink received them.
struct RecordedPieces {
  std::vector<std::string> pieces;
  TextSink sink() {
    return [this](std::string_view piece) -> std::expected<void, int> {
      pieces.emplace_back(piece);
      return {};
    };
  }
  std::string joined() const {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
  }
};

// Many samples (a document of a few MiB when all are listed) with ties
// everywhere: equal durations, offsets and tiles, a physical tile in two
// entries, steps shared by many samples, metadata and awkward texts.
ProfileReport streamed_report() {
  using tarn_package::ProfileStepKind;
  std::vector<std::shared_ptr<const tarn_package::ProfileStep>> steps;
  for (std::uint32_t i = 0; i < 6; ++i)
    steps.push_back(step(StepSpec{.kind = static_cast<ProfileStepKind>(i % 4), .operation = "op\"\n" + std::to_string(i),
                                  .kernel = i % 3 == 0 ? "" : "k\xc3\xa9" + std::to_string(i), .phase = i, .epoch = i % 2,
                                  .metadata = {{"shape", "64x" + std::to_string(i)}, {"note", "n"}}}));
  std::vector<tarn_package::TileProfile> tiles;
  for (std::uint32_t entry = 0; entry < 8; ++entry) {
    std::vector<tarn_package::CycleSample> samples;
    std::uint32_t cycle = 1000 + entry % 2;
    for (std::uint32_t i = 0; i < 1500; ++i) {
      const std::uint32_t length = 10 * (1 + (i * 7 + entry) % 5);
      samples.push_back(sample(steps[(i + entry) % steps.size()], cycle, cycle + length));
      cycle += i % 3 == 0 ? 0 : length;  // some samples start where the one before did
    }
    tiles.push_back(tile(entry % 5, std::move(samples)));  // tiles 0, 1 and 2 appear twice
  }
  return report(std::move(tiles), 1'500'000'000);
}

// The streamed document is the document of the records, byte for byte, for
// any number of samples and however the walk was shared; it reaches the
// sink in pieces of about 1 MiB (each full piece ends after a whole sample).
TEST(QueryJson, StreamedDocumentIsTheRecordsDocumentInPieces) {
  const ProfileReport r = streamed_report();
  Query compute_only{.sample_limit = 100000};
  compute_only.kind = StepKind::Compute;
  const std::vector<Query> queries = {{}, {.sample_limit = 1}, {.sample_limit = 37}, {.sample_limit = 12000},
                                      {.sample_limit = 100000}, {.group_by = GroupBy::Tile, .sample_limit = 5000},
                                      compute_only};
  std::size_t largest = 0;
  for (const Query& q : queries) {
    const std::string expected = pretty_json(query(r, q));
    largest = std::max(largest, expected.size());
    for (std::size_t samples_per_thread : {std::size_t{0}, std::size_t{1}, tarn_support::samples_worth_a_thread}) {
      SCOPED_TRACE(testing::Message() << q.sample_limit << " samples, threshold " << samples_per_thread);
      const StreamedQuery streamed = detail::query_for_streaming(r, q, samples_per_thread);
      RecordedPieces recorded;
      const TextSink sink = recorded.sink();
      PieceBuffer out(sink);
      ASSERT_TRUE(write_pretty_json(streamed, out));
      ASSERT_TRUE(out.flush());
      EXPECT_EQ(recorded.joined(), expected);
      ASSERT_FALSE(recorded.pieces.empty());
      EXPECT_LT(recorded.pieces.back().size(), (std::size_t{1} << 20) + 4096);
      for (std::size_t i = 0; i + 1 < recorded.pieces.size(); ++i) {
        EXPECT_GE(recorded.pieces[i].size(), std::size_t{1} << 20);
        EXPECT_LT(recorded.pieces[i].size(), (std::size_t{1} << 20) + 4096);
        EXPECT_TRUE(recorded.pieces[i].ends_with("\n    }")) << i;
      }
    }
  }
  EXPECT_GT(largest, std::size_t{3} << 20);  // some documents come in several pieces
}

TEST(QueryJson, StreamingStopsAtTheFirstFailedWrite) {
  const ProfileReport r = streamed_report();
  int writes = 0;
  const TextSink sink = [&](std::string_view) -> std::expected<void, int> {
    ++writes;
    return std::unexpected(EPIPE);
  };
  PieceBuffer out(sink);
  auto written = write_pretty_json(query_for_streaming(r, {.sample_limit = 100000}), out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
  EXPECT_EQ(writes, 1);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Every string of the query and calibration documents (the streamed query
// document is the same text, see above) escapes C1 and bidirectional
// controls: a text with one never appears as it is.
TEST(Json, C1AndBidirectionalControlsAreEscaped) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    SCOPED_TRACE(c.text);
    const std::string escaped = "\"" + c.json + "\"";
    ProfileReport r = report(
        {tile(1, {sample(StepSpec{.operation = c.text, .kernel = c.text, .metadata = {{c.text, c.text}}}, 0, 10)})});
    // The group's name, and the sample's operation, kernel, metadata name and value.
    const std::string query_text = pretty_json(query(r, {.sample_limit = 1}));
    EXPECT_EQ(occurrences(query_text, escaped), 5u) << query_text;
    CalibrationDatabase db{1, c.text, c.text, 1000, {CalibrationMeasurement{{c.text, {{c.text, c.text}}}, 1, 1, 1, 1, 1}}};
    const std::string database_text = pretty_json(db);
    EXPECT_EQ(occurrences(database_text, escaped), 5u) << database_text;
    if (c.json != c.text) {
      EXPECT_EQ(query_text.find(c.text), std::string::npos);
      EXPECT_EQ(database_text.find(c.text), std::string::npos);
    }
  }
}

// Reports read from files are always UTF-8; one built in memory may not be,
// and its bad bytes are replaced as in every document.
TEST(Json, InvalidUtf8IsReplaced) {
  QueryReport odd;
  odd.groups.push_back(GroupSummary{.name = "g\xff", .dimensions = {{"x\xe2\x82", "\xc0"}}});
  const std::string text = pretty_json(odd);
  EXPECT_NE(text.find("\"name\": \"g\xEF\xBF\xBD\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"x\xEF\xBF\xBD\": \"\xEF\xBF\xBD\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tarn_profile
