// The trace-event export: the exact bytes of a small one; read back with a
// JSON parser, the document's shape, one complete event per selected sample with the query's offsets,
// exact microsecond values that chain sample to sample, escaped texts (C1
// and bidirectional controls among them), the
// mapping without a clock rate, and a failing sink.
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "control_texts.h"
#include "export_fixture.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;
using nlohmann::json;

json exported_document(const ProfileReport& r, const Query& selection = {}, std::size_t* count = nullptr) {
  StringSink out;
  auto exported = export_trace_json(r, selection, {"run.tprof", "tarn-cli 0.1.0"}, out.sink());
  EXPECT_TRUE(exported);
  if (count && exported) *count = *exported;
  return json::parse(out.text);  // throws, failing the test, on invalid JSON or UTF-8
}

std::vector<json> events_of(const json& document, std::string_view phase) {
  std::vector<json> events;
  for (const json& event : document.at("traceEvents"))
    if (event.at("ph") == phase) events.push_back(event);
  return events;
}

TEST(ExportTraceJson, ProcessThreadsAndOneCompleteEventPerSample) {
  std::size_t count = 0;
  const json document = exported_document(export_report(), {}, &count);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(document.at("displayTimeUnit"), "ns");
  EXPECT_EQ(document.at("otherData").at("clockHz"), 1'500'000'000u);

  const auto metadata = events_of(document, "M");
  ASSERT_EQ(metadata.size(), 3u);
  EXPECT_EQ(metadata[0].at("name"), "process_name");
  EXPECT_EQ(metadata[0].at("args").at("name"), "run.tprof");
  EXPECT_EQ(metadata[1].at("tid"), 7);
  EXPECT_EQ(metadata[1].at("args").at("name"), "tile 7");
  EXPECT_EQ(metadata[2].at("args").at("name"), "tile 2");

  const auto samples = events_of(document, "X");
  ASSERT_EQ(samples.size(), 6u);
  // Tile 2's first sample: offset 0x200 cycles at 1.5 GHz.
  const json& wrapped = samples[3];
  EXPECT_EQ(wrapped.at("tid"), 2);
  EXPECT_EQ(wrapped.at("name"), "matmul");
  EXPECT_EQ(wrapped.at("cat"), "compute");
  EXPECT_NEAR(wrapped.at("ts").get<double>(), 512 / 1500.0, 1e-6);
  EXPECT_NEAR(wrapped.at("dur").get<double>(), 128 / 1500.0, 1e-6);
  EXPECT_EQ(wrapped.at("args"),
            json::parse(R"({"operation":"layer0/mm","phase":1,"epoch":0,"metadata":{"shape":"64x64"}})"));
  // Without a kernel the operation names the event.
  EXPECT_EQ(samples[1].at("name"), "layer0/exchange");
  EXPECT_EQ(samples[1].at("cat"), "exchange");
  EXPECT_EQ(samples[5].at("cat"), "idle");
  for (const json& event : samples)
    for (const char* field : {"name", "cat", "ph", "pid", "tid", "ts", "dur", "args"})
      EXPECT_TRUE(event.contains(field)) << field;
}

// The document's bytes for a small report: compact, one event per line,
// keys in their order, metadata names numbered when they repeat. At 1 MHz
// a cycle is exactly a microsecond.
TEST(ExportTraceJson, DocumentBytesOfASmallReport) {
  const ProfileReport r = report(
      {tile(3, {sample(StepSpec{.operation = "op\"1", .kernel = "k", .phase = 2, .epoch = 1,
                                .metadata = {{"m", "v"}, {"m", "w"}}},
                       100, 110),
                sample(StepSpec{.kind = ProfileStepKind::Idle, .operation = "rest", .kernel = ""}, 110, 115)}),
       tile(5, {})},
      1'000'000);
  StringSink out;
  ASSERT_TRUE(export_trace_json(r, {}, {"r.tprof", "tarn-cli 0.1.0"}, out.sink()));
  EXPECT_EQ(out.text,
            R"({"displayTimeUnit":"ns","otherData":{"report":"r.tprof","clockHz":1000000,)"
            R"("timeUnit":"microseconds from the clock rate, cycles since the earliest sample start",)"
            R"("tool":"tarn-cli 0.1.0"},"traceEvents":[)" "\n"
            R"({"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"r.tprof"}},)" "\n"
            R"({"name":"thread_name","ph":"M","pid":1,"tid":3,"args":{"name":"tile 3"}},)" "\n"
            R"({"name":"thread_name","ph":"M","pid":1,"tid":5,"args":{"name":"tile 5"}},)" "\n"
            R"({"name":"k","cat":"compute","ph":"X","pid":1,)"
            R"("args":{"operation":"op\"1","phase":2,"epoch":1,"metadata":{"m":"v","m #2":"w"}},"tid":3,"ts":0,"dur":10},)"
            "\n"
            R"({"name":"rest","cat":"idle","ph":"X","pid":1,)"
            R"("args":{"operation":"rest","phase":0,"epoch":0,"metadata":{}},"tid":3,"ts":10,"dur":5})" "\n"
            "]}\n");
}

TEST(ExportTraceJson, BackToBackSamplesChainExactly) {
  // 1/1500 µs per cycle is no finite binary fraction; the grid keeps
  // ts + dur of one sample equal to the next sample's ts.
  const auto samples = events_of(exported_document(export_report()), "X");
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    const double end = samples[i].at("ts").get<double>() + samples[i].at("dur").get<double>();
    EXPECT_EQ(end, samples[i + 1].at("ts").get<double>()) << i;
  }
}

TEST(ExportTraceJson, TextsComeOutAsValidJsonStrings) {
  const auto samples = events_of(exported_document(export_report(), {{.phases = {3}}}), "X");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("name"), "k\"q\\b\n;x\x01\xEF\xBF\xBD");
  EXPECT_EQ(samples[0].at("args").at("operation"), hostile_operation);
  // A repeated metadata name is numbered rather than lost.
  EXPECT_EQ(samples[0].at("args").at("metadata"), json::parse(R"({"note":"tab\there","note #2":"\ufffd"})"));
}

// The event's name, its operation and its metadata name and value, and the
// report's name in the header, with C1 and bidirectional controls escaped.
TEST(ExportTraceJson, ControlsInTextsAreEscaped) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    SCOPED_TRACE(c.text);
    StringSink out;
    const ProfileReport r =
        report({tile(0, {sample(StepSpec{.operation = c.text, .kernel = c.text, .metadata = {{c.text, c.text}}}, 0, 10)})});
    ASSERT_TRUE(export_trace_json(r, {}, {c.text, "tarn-cli 0.1.0"}, out.sink()));
    const std::string escaped = "\"" + c.json + "\"";
    std::size_t count = 0;
    for (std::size_t at = out.text.find(escaped); at != std::string::npos; at = out.text.find(escaped, at + 1)) ++count;
    EXPECT_EQ(count, 6u) << out.text;  // report name twice, kernel, operation, metadata name and value
    if (c.json != c.text) {
      EXPECT_EQ(out.text.find(c.text), std::string::npos);
    }
  }
}

TEST(ExportTraceJson, WithoutClockOneCycleIsOneMicrosecond) {
  const json document = exported_document(export_report(0), {{.tiles = {2}}});
  EXPECT_NE(document.at("otherData").at("timeUnit").get<std::string>().find("unknown"), std::string::npos);
  const auto samples = events_of(document, "X");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].at("ts"), 512.0);
  EXPECT_EQ(samples[0].at("dur"), 128.0);
}

TEST(ExportTraceJson, WrittenAsAStreamOfBoundedPieces) {
  std::vector<tarn_package::CycleSample> samples;
  const auto shared = step(StepSpec{.operation = std::string(200, 'o')});
  for (std::uint32_t i = 0; i < 20000; ++i) samples.push_back(sample(shared, i * 10, i * 10 + 7));
  std::string text;
  std::vector<std::size_t> pieces;
  auto exported = export_trace_json(report({tile(1, std::move(samples))}), {}, {}, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    text.append(piece);
    return std::expected<void, int>{};
  });
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported, 20000u);
  EXPECT_GT(pieces.size(), 2u);
  for (std::size_t size : pieces) EXPECT_LE(size, (std::size_t{1} << 20) + 4096);
  EXPECT_EQ(json::parse(text).at("traceEvents").size(), 20002u);
}

// Tiles of uneven sizes (empty, smaller and larger than a piece, one
// that spans several), steps of three kinds.
ProfileReport uneven_report() {
  const auto compute = step(StepSpec{.operation = "layer/mm", .kernel = "mm", .phase = 1});
  const auto exchange = step(StepSpec{.kind = ProfileStepKind::Exchange, .operation = "layer/x", .phase = 2});
  const auto sync = step(StepSpec{.kind = ProfileStepKind::Synchronization, .operation = "layer/sync", .phase = 2});
  std::vector<tarn_package::TileProfile> tiles;
  for (std::uint32_t t = 0; t < 40; ++t) {
    std::vector<tarn_package::CycleSample> samples;
    const std::uint32_t count = t % 5 == 0 ? 0 : (t * 997) % 3000 + (t == 17 ? 9000 : 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& kind = i % 3 == 0 ? compute : i % 3 == 1 ? exchange : sync;
      samples.push_back(sample(kind, t * 7 + i * 20, t * 7 + i * 20 + 13 + i % 5));
    }
    tiles.push_back(tile(100 + t, std::move(samples)));
  }
  return report(std::move(tiles));
}

TEST(ExportTraceJson, TwoThreadsWriteTheDocumentOneThreadWrites) {
  const ProfileReport r = uneven_report();
  Query compute_on_some_tiles;
  compute_on_some_tiles.kind = StepKind::Compute;
  compute_on_some_tiles.tiles = {117, 103, 139};
  for (const Query& selection : {Query{}, compute_on_some_tiles}) {
    StringSink one, two;
    const auto alone = export_trace_json(r, selection, {"r", "v"}, one.sink(), std::size_t{1} << 40);
    const auto shared = export_trace_json(r, selection, {"r", "v"}, two.sink(), 1000);
    ASSERT_TRUE(alone);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*alone, *shared);
    EXPECT_GT(*alone, 0u);
    EXPECT_EQ(one.text, two.text);
    EXPECT_EQ(events_of(json::parse(two.text), "X").size(), *shared);
  }
}

TEST(ExportTraceJson, EmptyReportAndFailingSink) {
  const json empty = exported_document(report({}));
  EXPECT_EQ(empty.at("traceEvents").size(), 1u);  // the process name

  int calls = 0;
  auto failed = export_trace_json(export_report(), {}, {}, [&calls](std::string_view) -> std::expected<void, int> {
    ++calls;
    return std::unexpected(EIO);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ExportErrorKind::Write);
  EXPECT_EQ(calls, 1);

  // On two threads a write that fails midway stops the export too.
  calls = 0;
  auto stopped = export_trace_json(uneven_report(), {}, {}, [&calls](std::string_view) -> std::expected<void, int> {
    if (++calls < 3) return {};
    return std::unexpected(ENOSPC);
  }, 1000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ExportErrorKind::Write);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tarn_profile
