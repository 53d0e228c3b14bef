// profile-query run as the real binary on reports written by the package
// builder: the text lines for each option, the default limit, the tables of
// --format table, the JSON document and the listings of the longest
// samples, compared exactly, and names with C1 and bidirectional controls
// escaped in both forms.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control_texts.h"
#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"
#include "tarn_package.h"
#include "tarn_profile.h"

namespace {

using namespace tarn_cli_testing;

// Three tiles at 1.5 GHz. Origin 1000; span 1500 cycles.
//   tile 3: mm [0,600) phase 1, exchange (no kernel) [600,700) phase 2, a\b [700,1500) phase 3
//   tile 1: mm [100,500) phase 1, idle (no kernel) [500,600) phase 2
//   tile 2: mm [0,50) phase 1
ProfileReport query_report() {
  StepSpec mm{.operation = "layer0/matmul", .kernel = "mm", .phase = 1};
  // The earliest sample starts at cycle 1000 and the command subtracts that origin, so the step
  // written as 1700 to 2500 is expected as range=700..1500.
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

// Cycles that overlap on several tiles count once in timelineCycles, 0 to 600, while workCycles
// adds the tiles: 600 + 400 + 50 = 1050. The p95 is one of the durations, not an interpolation:
// among 50, 400 and 600, index 0.95 * 2 rounded down is 1, which gives 400.
const std::string mm_group_line =
    "name=\"mm\" phases=1 tiles=3 samples=3 timelineCycles=600 workCycles=1050 range=0..600 p95=400 max=600";
// The kernel is a\b, the command prints a\\b inside its quotes, and the C++ literal doubles both
// of those backslashes again.
const std::string backslash_group_line =
    "name=\"a\\\\b\" phases=1 tiles=1 samples=1 timelineCycles=800 workCycles=800 range=700..1500 p95=800 max=800";
// The exchange and the idle step have no kernel and share this group. They follow each other,
// 500..600 on tile 1 and 600..700 on tile 3, so timeline and work are both 200.
const std::string no_kernel_group_line =
    "name=\"(no kernel)\" phases=1 tiles=2 samples=2 timelineCycles=200 workCycles=200 range=500..700 p95=100 max=100";

TEST(ProfileQuery, TextLines) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", query_report());
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> options;
    Lines lines;
  };
  // By default groups are ordered by timeline cycles: a\b with 800 precedes mm with 600, although
  // mm has more work. By name, the parenthesis sorts before the letters. Filters change matched
  // but not tiles or the span. Operation matching is case-sensitive, so MatMul finds nothing,
  // which still succeeds with just the totals line. A sample without a kernel prints an empty
  // string, not the group's name. At offset 550 mm on tile 3 and idle on tile 1 are running; mm on
  // tile 1 ended at 500.
  const std::vector<Case> cases = {
      {{},
       {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", backslash_group_line, mm_group_line,
        no_kernel_group_line}},
      {{"--samples", "2"},
       {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", backslash_group_line, mm_group_line,
        no_kernel_group_line,
        "sample tile=3 range=700..1500 cycles=800 phase=3/0 operation=\"conv\" kernel=\"a\\\\b\"",
        "sample tile=3 range=0..600 cycles=600 phase=1/0 operation=\"layer0/matmul\" kernel=\"mm\""}},
      {{"--sort-by", "name"},
       {"tiles=3 matched=6/6 spanCycles=1500 spanMs=0.001000", no_kernel_group_line, backslash_group_line,
        mm_group_line}},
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
    SCOPED_TRACE(testing::PrintToString(c.options));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), c.lines);
    EXPECT_EQ(result.out.back(), '\n');
  }
}

TEST(ProfileQuery, DefaultLimitIsTwentyAndZeroMeansAll) {
  ScratchDir dir;
  ProfileReport report{1000, {TileProfile{0, {}}}};
  // A kernel name per sample gives 25 groups, five beyond the default limit. They are equally long
  // and start ten cycles apart, so that their order depends on the offset alone.
  for (std::uint32_t i = 0; i < 25; ++i)
    report.tiles[0].samples.push_back(sample({.kernel = "k" + std::to_string(i)}, i * 10, i * 10 + 5));
  tarn_package_builder::write_profile(dir / "p.profile", report);
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile"}, dir).out).size(), 1u + 20u);
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "0"}, dir).out).size(), 1u + 25u);
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "3"}, dir).out).size(), 1u + 3u);
  // Groups of equal length come in order of their first offset.
  EXPECT_EQ(lines_of(run({"profile-query", "p.profile", "--limit", "1"}, dir).out).at(1),
            "name=\"k0\" phases=1 tiles=1 samples=1 timelineCycles=5 workCycles=5 range=0..5 p95=5 max=5");
}

TEST(ProfileQuery, Tables) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", query_report());
  auto result = run({"profile-query", "p.profile", "--format", "table", "--samples", "2"}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  // The figures are those of the text lines, but the backslash in a\b is not doubled, and the span
  // is also given as a time in a fitting unit: 1500 cycles at 1.5 GHz are 1 µs. Comparing the
  // whole text pins the column widths and blank lines too.
  EXPECT_EQ(result.out,
            "p.profile by kernel, all samples, clock 1.5 GHz\n"
            "samples 6 of 6, tiles 3, span 1500 cycles (1.000 µs)\n"
            "\n"
            "kernel       phases  tiles  samples  timeline cycles  work cycles      range  p95  max\n"
            "a\\b               1      1        1              800          800  700..1500  800  800\n"
            "mm                1      3        3              600         1050     0..600  400  600\n"
            "(no kernel)       1      2        2              200          200   500..700  100  100\n"
            "\n"
            "tile      range  cycles  phase  operation      kernel\n"
            "   3  700..1500     800    3/0  conv           a\\b\n"
            "   3     0..600     600    1/0  layer0/matmul  mm\n");
  // --format lines is the default.
  EXPECT_EQ(run({"profile-query", "p.profile", "--format", "lines"}, dir).out,
            run({"profile-query", "p.profile"}, dir).out);

  // The filters are named, long names shortened in the middle, and a report
  // without a clock has no time.
  ProfileReport unclocked{0, {TileProfile{7, {sample({.operation = "layer12/attention/softmax_backward",
                                                      .kernel = "softmax_backward_f16_with_mask", .phase = 2},
                                                     0, 90)}}}};
  tarn_package_builder::write_profile(dir / "unclocked.profile", unclocked);
  // The sample is in phase 2 and its range 0 to 90 covers offset 5, so the filters keep it and
  // their effect is seen in the header line.
  auto filtered = run({"profile-query", "unclocked.profile", "--format", "table", "--group-by", "operation",
                       "--phase", "2", "--at-offset", "5", "--samples", "1"},
                      dir);
  EXPECT_EQ(filtered.status, 0) << filtered.err;
  // Names are cut to 32 characters, the ellipsis included: the operation has 34 and keeps its
  // first 16 and last 15. The kernel has 30 and stays whole.
  EXPECT_EQ(filtered.out,
            "unclocked.profile by operation, samples in phases [2], active at offset 5, clock unknown\n"
            "samples 1 of 1, tiles 1, span 90 cycles\n"
            "\n"
            "operation                         phases  tiles  samples  timeline cycles  work cycles  range  p95  max\n"
            "layer12/attentio…oftmax_backward       1      1        1               90           90  0..90   90   90\n"
            "\n"
            "tile  range  cycles  phase  operation                         kernel\n"
            "   7  0..90      90    2/0  layer12/attentio…oftmax_backward  softmax_backward_f16_with_mask\n");
}

TEST(ProfileQuery, JsonOutput) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", query_report());
  auto result = run({"profile-query", "p.profile", "--json", "--samples", "1", "--at-offset", "10"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  // Both checks that follow need some output: front on an empty string is undefined, and the
  // subtraction in substr would wrap.
  ASSERT_GE(result.out.size(), 3u);
  EXPECT_EQ(result.out.front(), '{');
  EXPECT_EQ(result.out.substr(result.out.size() - 2), "}\n");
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
  // The 600 cycles on tile 3 plus the 50 on tile 2, giving a mean of 650 / 2 = 325. Samples count
  // in full, not just from offset 10 on.
  EXPECT_EQ(json["groups"][0]["workCycles"], 650);
  EXPECT_EQ(json["groups"][0]["meanCycles"], 325.0);
  ASSERT_EQ(json["samples"].size(), 1u);
  // A sample limit of 1 keeps the longest match, 600 cycles on tile 3 against 50 on tile 2.
  EXPECT_EQ(json["samples"][0]["physicalTile"], 3);
  EXPECT_EQ(json["samples"][0]["kind"], "compute");
  // Two-space indentation.
  EXPECT_NE(result.out.find("\n  \"clockHz\": 1500000000,\n"), std::string::npos);
}

// Ties in every key of the sample order. Origin 1000.
//   tile 5 (first entry):  a [0,100), b [100,200), c [200,250)
//   tile 5 (second entry): d [0,100): ties with a in duration, tile and
//                          offset, so walk order puts it after a
//   tile 2:                e [50,150): as long as a, on a lower tile
ProfileReport tie_report() {
  // The kernel name contains a quote, so that the listings test its escaping in the lines and in
  // the document as well.
  const auto of = [](const char* operation) { return StepSpec{.operation = operation, .kernel = "k\"q", .phase = 1}; };
  // Tile 5 has two entries: the totals line counts entries, tiles=3, while the group counts
  // distinct tiles, tiles=2. The samples cover 1000 to 1250, a timeline of 250 cycles, and their
  // work is 4 * 100 + 50 = 450.
  return ProfileReport{1'000'000'000,
                       {TileProfile{5, {sample(of("a"), 1000, 1100), sample(of("b"), 1100, 1200),
                                        sample(of("c"), 1200, 1250)}},
                        TileProfile{5, {sample(of("d"), 1000, 1100)}},
                        TileProfile{2, {sample(of("e"), 1050, 1150)}}}};
}

// The sample lines for 0, 1, some and more than all the samples, ties
// included, and the JSON document, byte for byte the records' document.
TEST(ProfileQuery, SampleListings) {
  ScratchDir dir;
  const ProfileReport report = tie_report();
  tarn_package_builder::write_profile(dir / "p.profile", report);
  const auto line = [](const char* tile_and_range, const char* operation) {
    return fmt::format("sample tile={} phase=1/0 operation=\"{}\" kernel=\"k\\\"q\"", tile_and_range, operation);
  };
  // The lines are declared in the expected order: longest first, then lower tile, smaller offset
  // and position in the report. e leads by its tile, a and d tie down to the last key, b follows
  // by its later offset, and c comes last with 50 cycles.
  const std::string e = line("2 range=50..150 cycles=100", "e");
  const std::string a = line("5 range=0..100 cycles=100", "a");
  const std::string d = line("5 range=0..100 cycles=100", "d");
  const std::string b = line("5 range=100..200 cycles=100", "b");
  const std::string c = line("5 range=200..250 cycles=50", "c");
  struct Case {
    std::size_t samples;
    std::vector<std::string> sample_lines;
  };
  // The limits cut this order where it tells most: 1 picks the winner among four samples of 100
  // cycles, 3 ends just after the tied pair a and d, 5 equals the number of samples, and 1000
  // exceeds it without being an error.
  const Case cases[] = {{0, {}}, {1, {e}}, {3, {e, a, d}}, {5, {e, a, d, b, c}}, {1000, {e, a, d, b, c}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::string samples = std::to_string(c.samples);
    auto text = run({"profile-query", "p.profile", "--samples", samples}, dir);
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> want = {
        "tiles=3 matched=5/5 spanCycles=250 spanMs=0.000250",
        "name=\"k\\\"q\" phases=1 tiles=2 samples=5 timelineCycles=250 workCycles=450 range=0..250 p95=100 max=100"};
    want.insert(want.end(), c.sample_lines.begin(), c.sample_lines.end());
    EXPECT_EQ(lines_of(text.out), want);
    EXPECT_EQ(text.out.back(), '\n');

    auto json = run({"profile-query", "p.profile", "--samples", samples, "--json"}, dir);
    ASSERT_EQ(json.status, 0) << json.err;
    // The expected document comes from tarn_profile::query, which builds the whole result, while
    // the command streams its samples, so the two ways are held to the same bytes. The limits
    // repeat the command line's: 20 is the default of --limit, which this run does not pass. The
    // added newline is the one that ends the command's output.
    tarn_profile::Query query;
    query.limit = 20;
    query.sample_limit = c.samples;
    EXPECT_EQ(json.out, tarn_profile::pretty_json(tarn_profile::query(report, query)) + "\n");
  }
}

// Kernel names from a report file, through the real binary: quoted in the
// text lines and in JSON strings with C1 and bidirectional controls escaped,
// so that neither output can drive a terminal or reorder what it shows.
TEST(ProfileQuery, ControlsInNamesAreEscapedInBothForms) {
  ScratchDir dir;
  ProfileReport report{1000, {TileProfile{0, {}}}};
  // Keeps the texts that were really written to the report, so that the checks below do not search
  // for one that was skipped.
  std::vector<tarn_testing::ControlText> texts;
  std::uint32_t cycle = 0;
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    if (!c.well_formed) continue;  // a report file holds UTF-8 only
    texts.push_back(c);
    report.tiles[0].samples.push_back(sample({.kernel = c.text}, cycle, cycle + 10));
    cycle += 10;
  }
  tarn_package_builder::write_profile(dir / "p.profile", report);
  // --limit 0 lifts the default of 20 groups, and --samples 100 must be at least the number of
  // texts: one cut from a listing would fail the searches below even if its escaping were right.
  auto text = run({"profile-query", "p.profile", "--limit", "0", "--samples", "100"}, dir);
  ASSERT_EQ(text.status, 0) << text.err;
  auto json = run({"profile-query", "p.profile", "--limit", "0", "--samples", "100", "--json"}, dir);
  ASSERT_EQ(json.status, 0) << json.err;
  for (const tarn_testing::ControlText& c : texts) {
    SCOPED_TRACE(c.text);
    // The surrounding characters tie a match to its place: the line break before name= means a
    // group line, the one after the kernel the end of a sample line. In JSON the keys do the same.
    EXPECT_NE(text.out.find("\nname=\"" + c.quoted + "\" "), std::string::npos);
    EXPECT_NE(text.out.find(" kernel=\"" + c.quoted + "\"\n"), std::string::npos);
    EXPECT_NE(json.out.find("\"name\": \"" + c.json + "\","), std::string::npos);
    EXPECT_NE(json.out.find("\"kernel\": \"" + c.json + "\","), std::string::npos);
    // A text that needs no escaping appears unchanged in correct output, so its raw form can be
    // required to be absent only where quoting alters it.
    if (c.quoted != c.text) {
      EXPECT_EQ(text.out.find(c.text), std::string::npos);
      EXPECT_EQ(json.out.find(c.text), std::string::npos);
    }
  }
}

}  // namespace
