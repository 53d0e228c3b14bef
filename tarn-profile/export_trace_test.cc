// The trace-event export, read back with a JSON parser: the document's
// shape, one complete event per selected sample with the query's offsets,
// exact microsecond values that chain sample to sample, escaped texts, the
// mapping without a clock rate, and a failing sink.
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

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
  const auto samples = events_of(exported_document(export_report(), {.phases = {3}}), "X");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("name"), "k\"q\\b\n;x\x01\xEF\xBF\xBD");
  EXPECT_EQ(samples[0].at("args").at("operation"), hostile_operation);
  // A repeated metadata name is numbered rather than lost.
  EXPECT_EQ(samples[0].at("args").at("metadata"), json::parse(R"({"note":"tab\there","note #2":"\ufffd"})"));
}

TEST(ExportTraceJson, WithoutClockOneCycleIsOneMicrosecond) {
  const json document = exported_document(export_report(0), {.tiles = {2}});
  EXPECT_NE(document.at("otherData").at("timeUnit").get<std::string>().find("unknown"), std::string::npos);
  const auto samples = events_of(document, "X");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].at("ts"), 512.0);
  EXPECT_EQ(samples[0].at("dur"), 128.0);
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
}

}  // namespace
}  // namespace tarn_profile
