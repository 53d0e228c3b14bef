// profile-phases run as the real binary on reports written by the package
// builder: the exact text lines under each order, limit and filter, the
// JSON document, the comparison of two runs, and the errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"
#include "tarn_package.h"

namespace {

using namespace tarn_cli_testing;
using Lines = std::vector<std::string>;

// Four tiles in step. Phase 1/0: "mm" for compute[t] cycles, a
// synchronisation up to cycle 1000, 100 cycles of exchange. Phase 2/0:
// "relu" for 50 cycles, synchronisation to 1000, exchange 100. Phase 3/1:
// synchronisation 300, exchange `last_exchange`, no compute.
ProfileReport lockstep(const std::vector<std::uint32_t>& compute, std::uint32_t last_exchange,
                       std::uint64_t clock_hz = 1'500'000'000) {
  // Whatever its compute share, each tile spends 1100 cycles on phase 1, 1100 on phase 2 and 300
  // plus last_exchange on phase 3. A last_exchange of 1000 therefore gives a run of 3500 cycles
  // and one of 800 a run of 3300, the two spans that the comparison test sets against each other.
  // A changed length here changes the expected lines further down.
  ProfileReport report{clock_hz, {}};
  for (std::uint32_t t = 0; t < compute.size(); ++t) {
    // compute[t] must not exceed 1000: the synchronisation is the unsigned remainder 1000 -
    // compute[t], which would wrap to a huge length. With 400 a tile waits 600 cycles, with 800 it
    // waits 200, and both reach the exchange together. Steps that set no kind are the compute
    // steps.
    const std::vector<std::pair<StepSpec, std::uint32_t>> pieces = {
        {{.operation = "layer1/mm", .kernel = "mm", .phase = 1}, compute[t]},
        {{.kind = ProfileStepKind::Synchronization, .phase = 1}, 1000 - compute[t]},
        {{.kind = ProfileStepKind::Exchange, .phase = 1}, 100},
        {{.operation = "layer2/relu", .kernel = "relu", .phase = 2}, 50},
        {{.kind = ProfileStepKind::Synchronization, .phase = 2}, 950},
        {{.kind = ProfileStepKind::Exchange, .phase = 2}, 100},
        {{.kind = ProfileStepKind::Synchronization, .phase = 3, .epoch = 1}, 300},
        {{.kind = ProfileStepKind::Exchange, .phase = 3, .epoch = 1}, last_exchange},
    };
    TileProfile& tile = report.tiles.emplace_back(TileProfile{t, {}});
    // Tiles start at cycle 1000 rather than 0, so the startCycle=0 expected for phase 1 shows that
    // the command counts from the start of the report's samples.
    std::uint32_t at = 1000;
    // One step's end is the next one's start, which leaves no gap and keeps idleCycles at 0. In
    // the file phase 2 begins at 2100 and phase 3 at 3200, expected as startCycle 1100 and 2200.
    for (const auto& [step, cycles] : pieces) {
      tile.samples.push_back(sample(step, at, at + cycles));
      at += cycles;
    }
  }
  return report;
}

// Tile 2 straggles in phase 1 (800 cycles of compute against 400).
ProfileReport straggling() { return lockstep({400, 400, 800, 400}, 1000); }

// The arguments are taken by value so that the command name can be put in front without touching a
// case's own list. Report names are relative to the scratch directory given to the run.
tarn_testing::ProcessResult phases(std::vector<std::string> args, const ScratchDir& dir) {
  args.insert(args.begin(), "profile-phases");
  return run(args, dir);
}

// The report spans 3500 cycles; phase 1 saves 800 - 500 = 300 of them.
const std::string summary_line =
    "tiles=4 matched=32/32 spanCycles=3500 spanMs=0.002333 phases=3 computeCycles=2200 syncCycles=7000 "
    "exchangeCycles=4800 idleCycles=0 balanceSavingCycles=300.00 balanceSavingMs=0.000200 savingPercent=8.57 "
    "largestSaving=1/0 phasesForHalfSaving=1";
// Tile 2 is critical with 800 cycles against a mean of (400 + 400 + 800 + 400) / 4 = 500, hence
// the imbalance 800 / 500 = 1.60. The waits of 600, 600, 200 and 600 cycles add up to 2000. The
// percentage is of the whole run, 300 / 3500 = 8.57, not of the phase's own 1100 cycles.
const std::string phase_1_line =
    "phase=1/0 startCycle=0 spanCycles=1100 spanMs=0.000733 tiles=4 criticalTile=2 maxComputeCycles=800 "
    "meanComputeCycles=500.00 imbalance=1.60 syncCycles=2000 exchangeCycles=400 balanceSavingCycles=300.00 "
    "balanceSavingMs=0.000200 savingPercent=8.57 topKernel=\"mm\"";
// The tiles tie at 50 compute cycles and the lowest one is named as critical. With maximum and
// mean equal there is nothing to save, however long the tiles wait: the 4 * 950 = 3800 cycles of
// synchronisation do not count as a saving.
const std::string phase_2_line =
    "phase=2/0 startCycle=1100 spanCycles=1100 spanMs=0.000733 tiles=4 criticalTile=0 maxComputeCycles=50 "
    "meanComputeCycles=50.00 imbalance=1.00 syncCycles=3800 exchangeCycles=400 balanceSavingCycles=0.00 "
    "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"relu\"";
// Without compute the mean is zero, so there is no ratio and the imbalance is n/a; the critical
// tile is then 0 and the kernel name empty. The phase lasts 300 + 1000 = 1300 cycles, the longest
// of the three although it saves nothing, which is what makes the orders by saving and by span
// differ.
const std::string phase_3_line =
    "phase=3/1 startCycle=2200 spanCycles=1300 spanMs=0.000867 tiles=4 criticalTile=0 maxComputeCycles=0 "
    "meanComputeCycles=0.00 imbalance=n/a syncCycles=1200 exchangeCycles=4000 balanceSavingCycles=0.00 "
    "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"\"";

TEST(ProfilePhases, TextLines) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", straggling());
  ProfileReport unclocked = straggling();
  // A clock of 0 means an unknown rate. The figures in cycles and percent stay those of p.profile;
  // the times cannot be derived.
  unclocked.clock_hz = 0;
  tarn_package_builder::write_profile(dir / "unclocked.profile", unclocked);
  struct Case {
    std::vector<std::string> args;
    Lines lines;
  };
  // In the summary, tiles and spanCycles describe the whole report and the later figures what the
  // filters left: tiles 0, 1 and 3 in phase 1 match 3 * 3 = 9 of 32 samples, yet the span stays
  // 3500. Phases 1 and 2 tie at 1100 cycles under span and keep their time order. Under --kind
  // compute phase 1 shrinks to its longest compute, 800 cycles, while phase 2 still starts at
  // 1100.
  const std::vector<Case> cases = {
      // Equal savings (0) come in time order.
      {{"p.profile"}, {summary_line, phase_1_line, phase_2_line, phase_3_line}},
      {{"p.profile", "--sort-by", "time"}, {summary_line, phase_1_line, phase_2_line, phase_3_line}},
      {{"p.profile", "--sort-by", "span"}, {summary_line, phase_3_line, phase_1_line, phase_2_line}},
      {{"p.profile", "--sort-by", "span", "--limit", "1"}, {summary_line, phase_3_line}},
      // Without the straggler the next tile holds phase 1 up, and nothing
      // would be saved.
      {{"p.profile", "--tile", "0", "--tile", "1", "--tile", "3", "--phase", "1"},
       {"tiles=4 matched=9/32 spanCycles=3500 spanMs=0.002333 phases=1 computeCycles=1200 syncCycles=1800 "
        "exchangeCycles=300 idleCycles=0 balanceSavingCycles=0.00 balanceSavingMs=0.000000 savingPercent=0.00 "
        "largestSaving=none phasesForHalfSaving=0",
        "phase=1/0 startCycle=0 spanCycles=1100 spanMs=0.000733 tiles=3 criticalTile=0 maxComputeCycles=400 "
        "meanComputeCycles=400.00 imbalance=1.00 syncCycles=1800 exchangeCycles=300 balanceSavingCycles=0.00 "
        "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"mm\""}},
      // Compute only: the phase without compute has no samples left.
      {{"p.profile", "--kind", "compute", "--sort-by", "time"},
       {"tiles=4 matched=8/32 spanCycles=3500 spanMs=0.002333 phases=2 computeCycles=2200 syncCycles=0 "
        "exchangeCycles=0 idleCycles=0 balanceSavingCycles=300.00 balanceSavingMs=0.000200 savingPercent=8.57 "
        "largestSaving=1/0 phasesForHalfSaving=1",
        "phase=1/0 startCycle=0 spanCycles=800 spanMs=0.000533 tiles=4 criticalTile=2 maxComputeCycles=800 "
        "meanComputeCycles=500.00 imbalance=1.60 syncCycles=0 exchangeCycles=0 balanceSavingCycles=300.00 "
        "balanceSavingMs=0.000200 savingPercent=8.57 topKernel=\"mm\"",
        "phase=2/0 startCycle=1100 spanCycles=50 spanMs=0.000033 tiles=4 criticalTile=0 maxComputeCycles=50 "
        "meanComputeCycles=50.00 imbalance=1.00 syncCycles=0 exchangeCycles=0 balanceSavingCycles=0.00 "
        "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"relu\""}},
      // An unknown clock: cycles only.
      {{"unclocked.profile", "--limit", "1"},
       {"tiles=4 matched=32/32 spanCycles=3500 spanMs=0.000000 phases=3 computeCycles=2200 syncCycles=7000 "
        "exchangeCycles=4800 idleCycles=0 balanceSavingCycles=300.00 savingPercent=8.57 largestSaving=1/0 "
        "phasesForHalfSaving=1",
        "phase=1/0 startCycle=0 spanCycles=1100 tiles=4 criticalTile=2 maxComputeCycles=800 meanComputeCycles=500.00 "
        "imbalance=1.60 syncCycles=2000 exchangeCycles=400 balanceSavingCycles=300.00 savingPercent=8.57 "
        "topKernel=\"mm\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = phases(c.args, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines_of(result.out), c.lines);
  }
}

TEST(ProfilePhases, DefaultLimitIsTwentyAndZeroMeansAll) {
  ScratchDir dir;
  // Twenty-five phases of one sample, five more than the default limit, so that the default and no
  // limit give different counts. The one added to the expected counts below is the summary line.
  ProfileReport report{1000, {TileProfile{0, {}}}};
  for (std::uint32_t i = 0; i < 25; ++i)
    report.tiles[0].samples.push_back(sample({.kernel = "k", .phase = i}, i * 10, i * 10 + 5));
  tarn_package_builder::write_profile(dir / "p.profile", report);
  EXPECT_EQ(lines_of(phases({"p.profile"}, dir).out).size(), 1u + 20u);
  EXPECT_EQ(lines_of(phases({"p.profile", "--limit", "0"}, dir).out).size(), 1u + 25u);
  EXPECT_EQ(lines_of(phases({"p.profile", "--limit", "3"}, dir).out).size(), 1u + 3u);
  // The summary covers every phase whatever the limit.
  EXPECT_NE(lines_of(phases({"p.profile", "--limit", "3"}, dir).out).at(0).find(" phases=25 "), std::string::npos);
}

// ordered_json keeps the keys as they stand in the parsed text, where plain json would sort them,
// so comparing this list also pins the order in which the command writes them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ProfilePhases, JsonDocument) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", straggling());
  auto result = phases({"p.profile", "--json", "--sort-by", "span", "--limit", "2"}, dir);
  // Parsing empty or broken output would throw, so a failed run ends the test here with its error
  // text.
  ASSERT_EQ(result.status, 0) << result.err;
  // The layout is checked on the raw text because parsing discards indentation and the final
  // newline.
  EXPECT_TRUE(result.out.starts_with("{\n  \"summary\": {\n    \"clockHz\": 1500000000,\n"));
  EXPECT_TRUE(result.out.ends_with("\n}\n"));
  const auto json = nlohmann::ordered_json::parse(result.out);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"summary", "phases"}));
  EXPECT_EQ(keys_of(json["summary"]),
            (std::vector<std::string>{"clockHz", "tileCount", "sampleCount", "matchedSampleCount", "profileSpanCycles",
                                      "profileSpanMs", "phaseCount", "computeCycles", "syncCycles", "exchangeCycles",
                                      "idleCycles", "balanceSavingCycles", "balanceSavingMs", "savingPercent",
                                      "largestSaving", "phasesForHalfSaving"}));
  EXPECT_EQ(json["summary"]["phaseCount"], 3);
  EXPECT_EQ(json["summary"]["balanceSavingCycles"], 300.0);
  EXPECT_EQ(json["summary"]["largestSaving"], (nlohmann::ordered_json{{"phase", 1}, {"epoch", 0}}));

  // A wrong size must stop the test before the two elements are indexed, since reading past the
  // end of a const array is undefined.
  ASSERT_EQ(json["phases"].size(), 2u);  // the limit, in span order: 3/1, then 1/0
  const auto& longest = json["phases"][0];
  const auto& straggler = json["phases"][1];
  EXPECT_EQ(keys_of(straggler),
            (std::vector<std::string>{"phase", "epoch", "startCycle", "endCycle", "spanCycles", "tiles",
                                      "computeCycles", "syncCycles", "exchangeCycles", "idleCycles",
                                      "maxComputeCycles", "criticalTile", "meanComputeCycles", "imbalance",
                                      "balanceSavingCycles", "topKernels"}));
  EXPECT_EQ(longest["phase"], 3);
  EXPECT_EQ(longest["epoch"], 1);
  // What the text lines show as n/a and as an empty kernel name is null and an empty array in
  // JSON.
  EXPECT_TRUE(longest["imbalance"].is_null());
  EXPECT_EQ(longest["topKernels"], nlohmann::ordered_json::array());
  EXPECT_EQ(straggler["endCycle"], 1100);
  EXPECT_EQ(straggler["criticalTile"], 2);
  EXPECT_EQ(straggler["meanComputeCycles"], 500.0);
  EXPECT_EQ(straggler["imbalance"], 1.6);
  // The 800 cycles are those of the critical tile 2, not the 2000 that mm takes on the four tiles
  // together.
  EXPECT_EQ(straggler["topKernels"], nlohmann::ordered_json::parse(R"([{"name": "mm", "cycles": 800}])"));
  // Whole means stay numbers with a fraction, as every double of the tool's documents.
  EXPECT_NE(result.out.find("\"meanComputeCycles\": 500.0,"), std::string::npos);
}

TEST(ProfilePhases, ComparisonOfTwoRuns) {
  ScratchDir dir;
  // The base run is balanced and its last exchange 200 cycles shorter.
  tarn_package_builder::write_profile(dir / "base.profile", lockstep({400, 400, 400, 400}, 800));
  tarn_package_builder::write_profile(dir / "new.profile", straggling());
  auto text = phases({"new.profile", "--baseline", "base.profile"}, dir);
  EXPECT_EQ(text.status, 0) << text.err;
  // Changes are new minus base, and percentages are of the base: 200 / 3300 = 6.06 for the run and
  // 200 / 1100 = 18.18 for phase 3. The sign is written even for zero. In phase 1 the straggler
  // moves the critical tile from 0 to 2, the one move counted, but the span stays 1100 because the
  // synchronisation absorbs the longer compute.
  EXPECT_EQ(lines_of(text.out),
            (Lines{"clockHz=1500000000 comparedIn=cycles baseSpanCycles=3300 newSpanCycles=3500 spanChange=+200 "
                   "spanChangePercent=+6.06 basePhases=3 newPhases=3 comparedPhases=3 baseOnlyPhases=0 "
                   "newOnlyPhases=0 criticalTileMoves=1",
                   "phase=1/0 baseSpanCycles=1100 newSpanCycles=1100 spanChange=+0 spanChangePercent=+0.00 "
                   "baseCriticalTile=0 newCriticalTile=2 criticalTileMoved=yes baseImbalance=1.00 newImbalance=1.60 "
                   "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=300.00",
                   "phase=2/0 baseSpanCycles=1100 newSpanCycles=1100 spanChange=+0 spanChangePercent=+0.00 "
                   "baseCriticalTile=0 newCriticalTile=0 criticalTileMoved=no baseImbalance=1.00 newImbalance=1.00 "
                   "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=0.00",
                   "phase=3/1 baseSpanCycles=1100 newSpanCycles=1300 spanChange=+200 spanChangePercent=+18.18 "
                   "baseCriticalTile=0 newCriticalTile=0 criticalTileMoved=no baseImbalance=n/a newImbalance=n/a "
                   "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=0.00"}));

  // Only phase 1 in the base: the others are new; different clocks compare time.
  ProfileReport faster_clock = lockstep({400, 400, 400, 400}, 800, 3'000'000'000);
  tarn_package_builder::write_profile(dir / "fast.profile", faster_clock);
  // The phase filter applies to both runs, so one phase is counted on either side and none is new.
  auto timed = phases({"new.profile", "--baseline", "fast.profile", "--phase", "1", "--sort-by", "time"}, dir);
  EXPECT_EQ(timed.status, 0) << timed.err;
  // At different clocks equal cycles are different times: the 1100 cycles of phase 1 take 0.000367
  // ms at 3 GHz and 0.000733 ms at 1.5 GHz, a change of +100 percent. The spans of the runs ignore
  // the filter: 3300 cycles are 0.001100 ms and 3500 are 0.002333 ms, so the change is +0.001233
  // ms or +112.12 percent.
  EXPECT_EQ(lines_of(timed.out),
            (Lines{"baseClockHz=3000000000 newClockHz=1500000000 comparedIn=time baseSpanCycles=3300 "
                   "newSpanCycles=3500 spanChangeMs=+0.001233 spanChangePercent=+112.12 basePhases=1 newPhases=1 "
                   "comparedPhases=1 baseOnlyPhases=0 newOnlyPhases=0 criticalTileMoves=1",
                   "phase=1/0 baseSpanCycles=1100 newSpanCycles=1100 spanChangeMs=+0.000367 "
                   "spanChangePercent=+100.00 baseCriticalTile=0 newCriticalTile=2 criticalTileMoved=yes "
                   "baseImbalance=1.00 newImbalance=1.60 baseBalanceSavingCycles=0.00 newBalanceSavingCycles=300.00"}));

  auto json = phases({"new.profile", "--baseline", "base.profile", "--json", "--limit", "1"}, dir);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.ends_with("\n}\n"));
  const auto document = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(keys_of(document),
            (std::vector<std::string>{"base", "new", "comparedIn", "spanChangeCycles", "spanChangeMs",
                                      "spanChangePercent", "comparedPhases", "baseOnlyPhases", "newOnlyPhases",
                                      "criticalTileMoves", "phases"}));
  EXPECT_EQ(document["base"]["profileSpanCycles"], 3300);
  EXPECT_EQ(document["new"]["profileSpanCycles"], 3500);
  EXPECT_EQ(document["comparedPhases"], 3);  // the limit shortens the list, not the count
  ASSERT_EQ(document["phases"].size(), 1u);
  // The default order puts phase 1 first, the one phase whose critical tile moved, so a single
  // listed entry is enough to check both sides.
  const auto& moved = document["phases"][0];
  EXPECT_EQ(keys_of(moved), (std::vector<std::string>{"phase", "epoch", "spanChangeCycles", "spanChangeMs",
                                                      "spanChangePercent", "baseCriticalTile", "newCriticalTile",
                                                      "criticalTileMoved", "base", "new"}));
  EXPECT_EQ(moved["criticalTileMoved"], true);
  EXPECT_EQ(moved["base"]["criticalTile"], 0);
  EXPECT_EQ(moved["new"]["criticalTile"], 2);
  EXPECT_EQ(moved["new"]["balanceSavingCycles"], 300.0);
}

TEST(ProfilePhases, Errors) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.profile", straggling());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 is for a report that cannot be read, 2 for a bad command line. A lone report gives
  // the bare system error; with --baseline a context line says whether the base or the new report
  // failed. The other file exists in both of those cases, so the message has to blame the right
  // side.
  const std::vector<Case> cases = {
      {{"missing.profile"}, 1, "Error: No such file or directory (os error 2)\n"},
      {{"p.profile", "--baseline", "missing.profile"},
       1,
       "Error: reading base report missing.profile\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"missing.profile", "--baseline", "p.profile"},
       1,
       "Error: reading new report missing.profile\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"p.profile", "--sort-by", "cost"},
       2,
       "error: invalid value 'cost' for '--sort-by <SORT_BY>': possible values: saving, time, span\n\n"
       "For more information, try 'tarn-cli profile-phases --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = phases(c.args, dir);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    // A failure leaves the standard output empty, so a caller that redirects it does not mistake
    // an error for a result.
    EXPECT_EQ(result.out, "");
  }
}

TEST(ProfilePhases, HelpSaysTheSavingIsAnEstimateAndEndsWithExamples) {
  ScratchDir dir;
  auto help = phases({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("The saving is an estimate: it assumes that the phase waits for its slowest compute"),
            std::string::npos);
  // The examples must be the last part of the help, up to the final newline.
  EXPECT_TRUE(help.out.ends_with("Examples:\n  tarn-cli profile-phases run.tpr --limit 5\n"
                                 "  tarn-cli profile-phases new.tpr --baseline old.tpr --json\n"));
}

}  // namespace
