// The JSON documents of the phase analysis and of its comparison, byte for
// byte for small ones: key order, means with their fractions, nulls for
// what is absent, the limit.
#include <gtest/gtest.h>

#include "tarn_profile.h"

namespace tarn_profile {
namespace {

// The totals fit uneven() and without_compute() taken together: the exchange sum of 30 comes from
// the second alone, and the span of 400 ends where the second ends. At 1000 Hz one cycle lasts one
// millisecond, so the saving of 101 - 301 / 3 has the same digits in cycles and in ms, and about
// 0.67 of 400 is 0.167 per cent.
PhaseSummary small_summary() {
  return PhaseSummary{.totals = {.clock_hz = 1000, .tile_count = 3, .sample_count = 7, .matched_sample_count = 6,
                                 .span_cycles = 400, .span_ms = 400.0},
                      .phase_count = 2,
                      .compute_cycles = 301,
                      .sync_cycles = 20,
                      .exchange_cycles = 30,
                      .idle_cycles = 0,
                      .balance_saving_cycles = 101.0 - 301.0 / 3.0,
                      .balance_saving_ms = 0.6666666666666714,
                      .saving_percent = 0.1666666666666785,
                      .largest_saving = PhaseKey{4, 1},
                      .phases_for_half_saving = 1};
}

// Three tiles computing 100, 100 and 101 cycles.
PhaseFigures uneven() {
  // The mean is 301 / 3, about 100.33, so the imbalance is about 1.0066 and the saving about 0.67;
  // such fractions show whether the writer keeps the digits of a double. The quote inside the
  // kernel name must come out escaped.
  return PhaseFigures{.key = {4, 1}, .start_cycle = 0, .end_cycle = 150, .span_cycles = 150, .tiles = 3,
                      .compute_cycles = 301, .sync_cycles = 20, .exchange_cycles = 0, .idle_cycles = 0,
                      .max_compute_cycles = 101, .critical_tile = 2, .mean_compute_cycles = 301.0 / 3.0,
                      .imbalance = 101.0 / (301.0 / 3.0), .balance_saving_cycles = 101.0 - 301.0 / 3.0,
                      .top_kernels = {{"mm\"f32", 101}}};
}

// The fields left out keep their default member values, which the expected text shows as zeros, a
// null imbalance and an empty kernel list.
PhaseFigures without_compute() {
  return PhaseFigures{.key = {5, 1}, .start_cycle = 150, .end_cycle = 400, .span_cycles = 250, .tiles = 2,
                      .exchange_cycles = 30, .critical_tile = 0};
}

// The inner lines are indented for an object directly under a key of the outermost object, so the
// text fits only there; both kinds of document place their summaries at that depth and can share
// it.
constexpr const char* summary_json = R"({
    "clockHz": 1000,
    "tileCount": 3,
    "sampleCount": 7,
    "matchedSampleCount": 6,
    "profileSpanCycles": 400,
    "profileSpanMs": 400.0,
    "phaseCount": 2,
    "computeCycles": 301,
    "syncCycles": 20,
    "exchangeCycles": 30,
    "idleCycles": 0,
    "balanceSavingCycles": 0.6666666666666714,
    "balanceSavingMs": 0.6666666666666714,
    "savingPercent": 0.1666666666666785,
    "largestSaving": {
      "phase": 4,
      "epoch": 1
    },
    "phasesForHalfSaving": 1
  })";

TEST(PhasesJson, DocumentOfASmallAnalysis) {
  const std::string expected = std::string("{\n  \"summary\": ") + summary_json + R"(,
  "phases": [
    {
      "phase": 4,
      "epoch": 1,
      "startCycle": 0,
      "endCycle": 150,
      "spanCycles": 150,
      "tiles": 3,
      "computeCycles": 301,
      "syncCycles": 20,
      "exchangeCycles": 0,
      "idleCycles": 0,
      "maxComputeCycles": 101,
      "criticalTile": 2,
      "meanComputeCycles": 100.33333333333333,
      "imbalance": 1.0066445182724253,
      "balanceSavingCycles": 0.6666666666666714,
      "topKernels": [
        {
          "name": "mm\"f32",
          "cycles": 101
        }
      ]
    },
    {
      "phase": 5,
      "epoch": 1,
      "startCycle": 150,
      "endCycle": 400,
      "spanCycles": 250,
      "tiles": 2,
      "computeCycles": 0,
      "syncCycles": 0,
      "exchangeCycles": 30,
      "idleCycles": 0,
      "maxComputeCycles": 0,
      "criticalTile": 0,
      "meanComputeCycles": 0.0,
      "imbalance": null,
      "balanceSavingCycles": 0.0,
      "topKernels": []
    }
  ]
})";
  const std::vector<PhaseFigures> phases = {uneven(), without_compute()};
  EXPECT_EQ(pretty_json(small_summary(), phases, std::nullopt), expected);
  // A limit of 5 over two phases is cut to the list's size, so the text is the same as without a
  // limit.
  EXPECT_EQ(pretty_json(small_summary(), phases, 5), expected);

  // A limit keeps the first phases; the summary still covers them all.
  const std::string limited = pretty_json(small_summary(), phases, 1);
  EXPECT_NE(limited.find("\"phaseCount\": 2"), std::string::npos);
  EXPECT_NE(limited.find("\"phase\": 4,"), std::string::npos);
  EXPECT_EQ(limited.find("\"phase\": 5,"), std::string::npos);
  // A limit of 0 is a set limit and not the absence of one: the list is empty, and its brackets
  // stay on one line.
  EXPECT_TRUE(pretty_json(small_summary(), phases, 0).ends_with("\"phases\": []\n}"));
}

TEST(PhasesJson, EmptyAnalysisHasNoLargestSaving) {
  EXPECT_EQ(pretty_json(PhaseSummary{}, {}, std::nullopt), R"({
  "summary": {
    "clockHz": 0,
    "tileCount": 0,
    "sampleCount": 0,
    "matchedSampleCount": 0,
    "profileSpanCycles": 0,
    "profileSpanMs": 0.0,
    "phaseCount": 0,
    "computeCycles": 0,
    "syncCycles": 0,
    "exchangeCycles": 0,
    "idleCycles": 0,
    "balanceSavingCycles": 0.0,
    "balanceSavingMs": 0.0,
    "savingPercent": 0.0,
    "largestSaving": null,
    "phasesForHalfSaving": 0
  },
  "phases": []
})");
}

TEST(PhasesJson, DocumentOfAComparison) {
  PhaseFigures base_phase = without_compute();
  // The key is made equal to that of uneven(), as for one phase seen in two runs. The start cycles
  // of 150 and 0 then tell the two sides apart in the text.
  base_phase.key = {4, 1};
  // The changes are set by hand and need not agree with the figures, as the writer only prints
  // them. The unset cycle change has to become null while ms and per cent stay numbers.
  PhaseComparison comparison{.base = small_summary(),
                             .current = small_summary(),
                             .compared_in = DiffMeasure::Time,
                             .span = {.cycles = std::nullopt, .ms = -0.25, .percent = -62.5},
                             .base_only_phases = 1,
                             .new_only_phases = 0,
                             .critical_tile_moves = 1};
  comparison.phases.push_back(PhaseChange{.base = base_phase,
                                          .current = uneven(),
                                          .span = {.cycles = std::nullopt, .ms = -0.1, .percent = -40.0},
                                          .critical_tile_moved = true});
  const std::string text = pretty_json(comparison, std::nullopt);
  // The head stops inside the base's figures at start cycle 150, which only the base phase has, so
  // it also shows which side is written first.
  const std::string head = std::string("{\n  \"base\": ") + summary_json + ",\n  \"new\": " + summary_json + R"(,
  "comparedIn": "time",
  "spanChangeCycles": null,
  "spanChangeMs": -0.25,
  "spanChangePercent": -62.5,
  "comparedPhases": 1,
  "baseOnlyPhases": 1,
  "newOnlyPhases": 0,
  "criticalTileMoves": 1,
  "phases": [
    {
      "phase": 4,
      "epoch": 1,
      "spanChangeCycles": null,
      "spanChangeMs": -0.1,
      "spanChangePercent": -40.0,
      "baseCriticalTile": 0,
      "newCriticalTile": 2,
      "criticalTileMoved": true,
      "base": {
        "phase": 4,
        "epoch": 1,
        "startCycle": 150,)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Then the base's figures, and the new ones under "new".
  EXPECT_NE(text.find("      },\n      \"new\": {\n        \"phase\": 4,\n        \"epoch\": 1,\n        \"startCycle\": 0,"),
            std::string::npos);
  // The kernel list closes on a line of its own because the new side has a kernel; the base's
  // empty list would end in brackets on one line.
  EXPECT_TRUE(text.ends_with("        ]\n      }\n    }\n  ]\n}"));
  EXPECT_TRUE(pretty_json(comparison, 0).ends_with("\"phases\": []\n}"));
}

}  // namespace
}  // namespace tarn_profile
