// The comparison's JSON document, byte for byte for a small comparison:
// both sides' totals, time and cycle comparisons, negative changes, nulls
// for what is absent (a missing side, unknown invocations), empty and
// filled lists; and names with C1 and bidirectional controls escaped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "control_texts.h"
#include "tarn_profile.h"

namespace tarn_profile {
namespace {

// Fills ProfileDiff values by hand, without comparing any reports, and checks the text pretty_json
// makes of them. The figures are set directly and need not agree with one another, since only
// their formatting is tested. summary builds one side of a group and summary_json spells the same
// fixed figures as JSON, so the two have to be changed together. One test matches a whole document
// and the end of a second one; the other counts how often a name with control characters turns up
// in its escaped form.
GroupSummary summary(std::string name, std::uint64_t work_cycles) {
  return GroupSummary{.name = std::move(name), .dimensions = {{"phase", "1"}}, .sample_count = 2, .tile_count = 1,
                      .phase_count = 1, .phase_cycles = work_cycles, .phase_ms = 0.5, .work_cycles = work_cycles,
                      .average_active_tiles = 1.0, .mean_cycles = 2.5, .p50_cycles = 2, .p95_cycles = 3,
                      .maximum_cycles = 3, .first_offset = 0, .last_offset = 5};
}

// summary(name, work_cycles) as the document writes it, as one side of a
// group; `name` as it is written in JSON.
std::string summary_json(std::string_view name, std::uint64_t work_cycles) {
  // Doubled braces are fmt's escape for literal ones, which leaves three placeholders: the name,
  // then work_cycles twice, because summary uses it for phase_cycles too. The indentation is that
  // of a side nested in a group of the "groups" array, so the text fits no other depth.
  return fmt::format(R"({{
        "name": "{}",
        "dimensions": {{
          "phase": "1"
        }},
        "sampleCount": 2,
        "tileCount": 1,
        "phaseCount": 1,
        "phaseCycles": {},
        "phaseMs": 0.5,
        "workCycles": {},
        "averageActiveTiles": 1.0,
        "meanCycles": 2.5,
        "p50Cycles": 2,
        "p95Cycles": 3,
        "maximumCycles": 3,
        "firstOffset": 0,
        "lastOffset": 5
      }})",
                     name, work_cycles, work_cycles);
}

TEST(DiffJson, DocumentOfASmallComparison) {
  // same_clock and compared_in keep their defaults, which is why the document below says "cycles".
  ProfileDiff diff{.base = {.clock_hz = 1000, .tile_count = 1, .sample_count = 2, .matched_sample_count = 2,
                            .span_cycles = 5, .span_ms = 5.0},
                   .current = {.clock_hz = 1000, .tile_count = 1, .sample_count = 3, .matched_sample_count = 1,
                               .span_cycles = 4, .span_ms = 4.0},
                   .span_change_cycles = -1,
                   .span_change_ms = -1.0,
                   .span_change_percent = -20.0,
                   .threshold_percent = 2.5,
                   .slower_groups = {"k\"2"}};
  // With base unset the side is written as null even though the invocation figures of both sides
  // are filled in: each field is written on its own, without a look at the others. The last figure
  // is (0.625 - 0.75) / 0.75 in per cent and shows that a double keeps all its digits.
  GroupComparison slower{.name = "k\"2", .status = DiffStatus::Slower, .current = summary("k\"2", 5),
                         .change_cycles = std::nullopt, .change_ms = 0.005, .change_percent = std::nullopt,
                         .base_invocations = 4, .new_invocations = 8, .base_cycles_per_invocation = 0.75,
                         .new_cycles_per_invocation = 0.625, .per_invocation_change_percent = -16.666666666666664};
  // The reverse of the group above: the new side and the five invocation fields are null, while
  // the plain changes are set and negative.
  GroupComparison removed{.name = "gone", .status = DiffStatus::Removed, .base = summary("gone", 4),
                          .change_cycles = -4, .change_ms = -0.004, .change_percent = -100.0};
  diff.groups = {slower, removed};
  // The raw string is interrupted to splice in each summary. summary_json inserts the name
  // verbatim, so the first one is passed with its quote already escaped.
  EXPECT_EQ(pretty_json(diff), R"({
  "base": {
    "clockHz": 1000,
    "tileCount": 1,
    "sampleCount": 2,
    "matchedSampleCount": 2,
    "profileSpanCycles": 5,
    "profileSpanMs": 5.0
  },
  "new": {
    "clockHz": 1000,
    "tileCount": 1,
    "sampleCount": 3,
    "matchedSampleCount": 1,
    "profileSpanCycles": 4,
    "profileSpanMs": 4.0
  },
  "comparedIn": "cycles",
  "spanChangeCycles": -1,
  "spanChangeMs": -1.0,
  "spanChangePercent": -20.0,
  "thresholdPercent": 2.5,
  "slowerGroups": [
    "k\"2"
  ],
  "groups": [
    {
      "name": "k\"2",
      "status": "slower",
      "changeCycles": null,
      "changeMs": 0.005,
      "changePercent": null,
      "baseInvocations": 4,
      "newInvocations": 8,
      "baseCyclesPerInvocation": 0.75,
      "newCyclesPerInvocation": 0.625,
      "perInvocationChangePercent": -16.666666666666664,
      "base": null,
      "new": )" + summary_json(R"(k\"2)", 5) + R"(
    },
    {
      "name": "gone",
      "status": "removed",
      "changeCycles": -4,
      "changeMs": -0.004,
      "changePercent": -100.0,
      "baseInvocations": null,
      "newInvocations": null,
      "baseCyclesPerInvocation": null,
      "newCyclesPerInvocation": null,
      "perInvocationChangePercent": null,
      "base": )" + summary_json("gone", 4) + R"(,
      "new": null
    }
  ]
})");

  // Compared in time, with no group and no span change in cycles.
  const ProfileDiff in_time{.same_clock = false, .compared_in = DiffMeasure::Time, .threshold_percent = 0.0};
  const std::string text = pretty_json(in_time);
  // Only the end of the document is matched. The leading line break and two spaces pin the
  // indentation, and the lists show that an empty array stays on one line.
  EXPECT_NE(text.find("\n  \"comparedIn\": \"time\",\n  \"spanChangeCycles\": null,\n  \"spanChangeMs\": 0.0,\n"
                      "  \"spanChangePercent\": null,\n  \"thresholdPercent\": 0.0,\n  \"slowerGroups\": [],\n"
                      "  \"groups\": []\n}"),
            std::string::npos)
      << text;
}

// A group's name, in the slower list, the comparison and both sides,
// with C1 and bidirectional controls escaped.
TEST(DiffJson, ControlsInGroupNamesAreEscaped) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    ProfileDiff diff{.slower_groups = {c.text}};
    diff.groups = {GroupComparison{.name = c.text, .status = DiffStatus::Slower, .base = summary(c.text, 4),
                                   .current = summary(c.text, 5)}};
    const std::string text = pretty_json(diff);
    // The quotes make a match cover a whole JSON string, not a part of a longer one.
    const std::string escaped = "\"" + c.json + "\"";
    std::size_t count = 0;
    for (std::size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1)) ++count;
    // One match each for the slowerGroups entry, the group's own name and the names inside "base"
    // and "new". A place that wrote the name in another form would bring the count below four.
    EXPECT_EQ(count, 4u) << text;
  }
}

}  // namespace
}  // namespace tarn_profile
