// profile-diff run as the real binary on reports written by the package
// builder: the table, the name=value lines, the JSON document, the
// regression gate and the errors that name the report they are about.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "package_builder.h"
#include "process.h"
#include "tarn_package.h"

namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::TileProfile;
using tarn_testing::lines_of;
using tarn_testing::ScratchDir;
using Lines = std::vector<std::string>;

// Puts the subcommand in front of the arguments and runs the binary inside the scratch directory,
// so that reports are given by bare file names and appear that way in the expected texts. Standard
// error is compared exactly in many tests, hence the log setting. It adds no output option, which
// makes it the way to test the default format.
tarn_testing::ProcessResult run_as_typed(std::vector<std::string> args, const ScratchDir& dir) {
  args.insert(args.begin(), "profile-diff");
  return tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
}

// The name=value lines unless the arguments ask for another output.
tarn_testing::ProcessResult run(std::vector<std::string> args, const ScratchDir& dir) {
  // Whole arguments are compared, so an option must be given as two words here: "--format=table"
  // would not be found, and a second --format would be appended after it.
  if (std::ranges::find(args, "--json") == args.end() && std::ranges::find(args, "--format") == args.end()) {
    args.push_back("--format");
    args.push_back("lines");
  }
  return run_as_typed(std::move(args), dir);
}

// Start and end are offsets in cycles on the tile, so the sample's work is their difference. The
// operation is the same for each sample made here: grouping by kernel tells them apart, while
// grouping by operation puts them all into one group "op".
CycleSample compute(std::string kernel, std::uint32_t start, std::uint32_t end,
                    std::vector<tarn_package::ProfileMetadata> metadata = {}) {
  ProfileStep step;
  step.kind = tarn_package::ProfileStepKind::Compute;
  step.operation = "op";
  step.kernel = std::move(kernel);
  step.metadata = std::move(metadata);
  return CycleSample{tarn_package::share_step(std::move(step)), start, end};
}

// One tile running the kernels back to back, each for its cycles.
ProfileReport sequence(const std::vector<std::pair<std::string, std::uint32_t>>& kernels,
                       std::uint64_t clock_hz = 1'000'000'000) {
  // The running offset makes each sample start where the one before ended, so a report's span
  // equals the sum of its cycles. With slow 1000, fast 2000, same 500 and gone 300 the samples are
  // 0-1000, 1000-3000, 3000-3500 and 3500-3800. Offsets are 32 bits wide, so the sum has to fit in
  // that.
  std::vector<CycleSample> samples;
  std::uint32_t at = 0;
  for (const auto& [kernel, cycles] : kernels) {
    samples.push_back(compute(kernel, at, at + cycles));
    at += cycles;
  }
  // All samples are on tile 0. A clock of 0 stands for an unknown one.
  return ProfileReport{clock_hz, {TileProfile{0, std::move(samples)}}};
}

// base.profile and new.profile: slow is 10% slower, fast 10% faster, same
// unchanged, gone removed, fresh added.
void write_pair(const ScratchDir& dir) {
  // The changes are chosen to differ in size: fresh +600, gone -300, fast -200, slow +100, same 0.
  // The default order, largest change first whatever its sign, is therefore fully determined.
  // Changing a number here means recomputing the expected lines below and the JSON document
  // further down.
  tarn_package_builder::write_profile(dir / "base.profile",
                                      sequence({{"slow", 1000}, {"fast", 2000}, {"same", 500}, {"gone", 300}}));
  tarn_package_builder::write_profile(dir / "new.profile",
                                      sequence({{"slow", 1100}, {"fast", 1800}, {"same", 500}, {"fresh", 600}}));
}

// The totals follow from write_pair: 3800 cycles at 1 GHz are 0.0038 ms, and the change of 200 is
// 200 / 3800 = 5.26 %.
const std::string summary_line =
    "clockHz=1000000000 baseTiles=1 baseMatched=4/4 baseSpanCycles=3800 baseSpanMs=0.003800 newTiles=1 "
    "newMatched=4/4 newSpanCycles=4000 newSpanMs=0.004000 spanChange=+200 spanChangePercent=+5.26";
// A side without the group is printed from an empty summary, so its figures are zeros in this
// format. The percentage is n/a because there is no base to divide by.
const std::string fresh_line =
    "name=\"fresh\" baseSamples=0 newSamples=1 baseWorkCycles=0 newWorkCycles=600 baseP95=0 newP95=600 baseMax=0 "
    "newMax=600 change=+600 changePercent=n/a status=added";
// A removed group does have a base, so its change is a real percentage: (0 - 300) / 300 = -100 %.
const std::string gone_line =
    "name=\"gone\" baseSamples=1 newSamples=0 baseWorkCycles=300 newWorkCycles=0 baseP95=300 newP95=0 baseMax=300 "
    "newMax=0 change=-300 changePercent=-100.00 status=removed";
// With one sample in a group its work, 95th percentile and maximum are the same number.
const std::string fast_line =
    "name=\"fast\" baseSamples=1 newSamples=1 baseWorkCycles=2000 newWorkCycles=1800 baseP95=2000 newP95=1800 "
    "baseMax=2000 newMax=1800 change=-200 changePercent=-10.00 status=faster";
const std::string slow_line =
    "name=\"slow\" baseSamples=1 newSamples=1 baseWorkCycles=1000 newWorkCycles=1100 baseP95=1000 newP95=1100 "
    "baseMax=1000 newMax=1100 change=+100 changePercent=+10.00 status=slower";
// Signed figures carry a plus even for zero, which is why an unchanged group reads +0 and +0.00.
const std::string same_line =
    "name=\"same\" baseSamples=1 newSamples=1 baseWorkCycles=500 newWorkCycles=500 baseP95=500 newP95=500 "
    "baseMax=500 newMax=500 change=+0 changePercent=+0.00 status=same";

// Makes the expected line for another threshold, where nothing but the status differs. It searches
// from the end because the status is the last field and the word may also occur in the group's
// name, as in name="same". The word must be present: otherwise the position is npos and replace
// throws std::out_of_range.
std::string with_status(std::string line, std::string_view from, std::string_view to) {
  return line.replace(line.rfind(from), from.size(), to);
}

// Without --fail-on-regression the command ends with status 0 even where a line says "slower", so
// each case here expects success and an empty standard error.
TEST(ProfileDiff, TextLines) {
  ScratchDir dir;
  write_pair(dir);
  struct Case {
    Lines options;
    Lines lines;
  };
  // Filters do not shrink the span: with --kernel slow one sample of four matches, yet the spans
  // stay 3800 and 4000. --limit cuts after sorting, so a limit of 2 keeps fresh and gone. Grouped
  // by kind, the base samples are 300, 500, 1000 and 2000; their 95th percentile is 1000, the
  // second largest, while the maximum is 2000. The group's +5.26 % is above the default threshold
  // of 2, so it is slower.
  const std::vector<Case> cases = {
      {{}, {summary_line, fresh_line, gone_line, fast_line, slow_line, same_line}},
      {{"--threshold", "9.5"}, {summary_line, fresh_line, gone_line, fast_line, slow_line, same_line}},
      // A change of exactly 10 % is within a threshold of 10.
      {{"--threshold", "10"},
       {summary_line, fresh_line, gone_line, with_status(fast_line, "faster", "same"),
        with_status(slow_line, "slower", "same"), same_line}},
      {{"--threshold", "10.5", "--limit", "2"}, {summary_line, fresh_line, gone_line}},
      // --sort-by orders by the new report's groups; removed groups come last.
      {{"--sort-by", "name"}, {summary_line, fast_line, fresh_line, same_line, slow_line, gone_line}},
      {{"--kernel", "slow"},
       {"clockHz=1000000000 baseTiles=1 baseMatched=1/4 baseSpanCycles=3800 baseSpanMs=0.003800 newTiles=1 "
        "newMatched=1/4 newSpanCycles=4000 newSpanMs=0.004000 spanChange=+200 spanChangePercent=+5.26",
        slow_line}},
      {{"--group-by", "kind"},
       {summary_line,
        "name=\"compute\" baseSamples=4 newSamples=4 baseWorkCycles=3800 newWorkCycles=4000 baseP95=1000 newP95=1100 "
        "baseMax=2000 newMax=1800 change=+200 changePercent=+5.26 status=slower"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Lines args = {"base.profile", "new.profile"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = run(args, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), c.lines);
    EXPECT_EQ(result.err, "");
  }
}

// One tile of compute samples back to back, each kernel for its cycles and
// with its invocations when given.
struct Timed {
  std::string kernel;
  std::uint32_t cycles;
  // When empty, the sample gets no invocations metadata and its group no figures per invocation.
  std::optional<std::uint32_t> invocations = std::nullopt;
};
ProfileReport timed(const std::vector<Timed>& kernels, std::uint64_t clock_hz = 1'000'000'000) {
  std::vector<CycleSample> samples;
  std::uint32_t at = 0;
  for (const Timed& kernel : kernels) {
    std::vector<tarn_package::ProfileMetadata> metadata;
    // Metadata values are text, so the count is written in decimal.
    if (kernel.invocations) metadata.push_back({"invocations", std::to_string(*kernel.invocations)});
    samples.push_back(compute(kernel.kernel, at, at + kernel.cycles, std::move(metadata)));
    at += kernel.cycles;
  }
  return ProfileReport{clock_hz, {TileProfile{0, std::move(samples)}}};
}

// This has 38 characters for a column of 32. The table keeps the first 16 and the last 15 around a
// one-character ellipsis, which makes 32 again.
const std::string long_name = "layer12/attention/softmax_backward_f16";

// The table: slower, faster, same, added and removed groups, one called
// twice as often for twice the work, and a name too long for its column.
TEST(ProfileDiff, Table) {
  ScratchDir dir;
  // Each report has six samples, but the two have seven kernels between them, as gone and fresh
  // occur on one side each. The spans are the sums of the cycles: 5500 here and 6700 in the new
  // report, a change of 1200 / 5500 = 21.82 %.
  tarn_package_builder::write_profile(
      dir / "base.profile",
      timed({{"slow", 1000}, {"fast", 2000}, {"same", 500}, {"gone", 300}, {long_name, 700}, {"loop", 1000, 4}}));
  tarn_package_builder::write_profile(
      dir / "new.profile",
      timed({{"slow", 1100}, {"fast", 1800}, {"same", 500}, {"fresh", 600}, {long_name, 700}, {"loop", 2000, 8}}));
  // The row "loop" shows how the status is chosen when invocations are known: the work doubles,
  // but 1000 / 4 and 2000 / 8 are both 250 cycles per call, so it counts as the same. One time
  // unit serves the whole table, picked from the largest group time, here 2000 cycles or 2 µs.
  // Columns are padded by characters and not by bytes, or the rows and headings with "…" and "µ"
  // would be out of line.
  const std::string table =
      "base.profile -> new.profile by kernel, all samples, compared in cycles at 1 GHz, same within 2%\n"
      "samples 6 of 6 -> 6 of 6, tiles 1 -> 1, span 5500 -> 6700 cycles (+21.82%)\n"
      "\n"
      "kernel                            base cycles  new cycles  base µs  new µs  change  change %  per call  status\n"
      "loop                                     1000        2000    1.000   2.000   +1000  +100.00%    +0.00%  same\n"
      "fresh                                       -         600        -   0.600    +600       n/a            added\n"
      "gone                                      300           -    0.300       -    -300  -100.00%            removed\n"
      "fast                                     2000        1800    2.000   1.800    -200   -10.00%            faster\n"
      "slow                                     1000        1100    1.000   1.100    +100   +10.00%            slower\n"
      // Equal changes in name order.
      "layer12/attentio…ax_backward_f16          700         700    0.700   0.700      +0    +0.00%            same\n"
      "same                                      500         500    0.500   0.500      +0    +0.00%            same\n";
  auto result = run_as_typed({"base.profile", "new.profile"}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, table);
  EXPECT_EQ(result.err, "");
  // Asking for the table by name gives the same bytes as asking for nothing.
  EXPECT_EQ(run_as_typed({"base.profile", "new.profile", "--format", "table"}, dir).out, table);

  // The gate's failure follows the table, as it follows the lines.
  auto gate = run_as_typed({"base.profile", "new.profile", "--fail-on-regression"}, dir);
  // The exact status is checked in RegressionGate; what matters here is that the table is still
  // printed in full. The count is 1, for "slow": "loop" did more work but no more per call, and
  // the added group "fresh" is not counted as slower.
  EXPECT_NE(gate.status, 0);
  EXPECT_EQ(gate.out, table);
  EXPECT_EQ(gate.err.rfind("Error: 1 groups slower than the threshold", 0), 0u) << gate.err;

  // Filters and grouping are named; without invocations there is no column for them.
  auto filtered = run_as_typed({"base.profile", "new.profile", "--kernel", "slow", "--tile", "0", "--group-by",
                                "operation", "--threshold", "12.5"},
                               dir);
  // The operation is "op" for each sample, so grouping by it names the row "op" although the
  // filter picked the kernel "slow". The raised threshold turns +10 % into "same", and is printed
  // with as few digits as it needs: 12.5 here, 2 by default. The span is still that of the whole
  // report.
  EXPECT_EQ(filtered.out,
            "base.profile -> new.profile by operation, samples of kernel \"slow\", on tiles [0], compared in cycles "
            "at 1 GHz, same within 12.5%\n"
            "samples 1 of 6 -> 1 of 6, tiles 1 -> 1, span 5500 -> 6700 cycles (+21.82%)\n"
            "\n"
            "operation  base cycles  new cycles  base µs  new µs  change  change %  status\n"
            "op                1000        1100    1.000   1.100    +100   +10.00%  same\n");
}

// What the changes are measured in follows the clocks: times on both sides
// only when both clocks are known, changes in time when they differ.
TEST(ProfileDiff, TableUnits) {
  // The same 1000 cycles are written with clocks of 1 and 2 GHz, so the work is equal in cycles
  // but 1 µs against 0.5 µs in time.
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "slow-clock.profile", timed({{"k", 1000}}, 1'000'000'000));
  tarn_package_builder::write_profile(dir / "fast-clock.profile", timed({{"k", 1000}}, 2'000'000'000));
  tarn_package_builder::write_profile(dir / "unknown.profile", timed({{"k", 1100}}, 0));
  tarn_package_builder::write_profile(dir / "empty.profile", ProfileReport{1'000'000'000, {}});
  struct Case {
    Lines reports;
    std::string expected;
  };
  // With two known clocks that differ, equal cycles still give -50 % and "faster", and the change
  // column is headed with the time unit. One unknown clock removes both time columns, since a
  // table with times on one side could not be compared. Two unknown clocks do not count as the
  // same clock, although both are stored as 0. Two empty reports at 1 GHz keep the time columns,
  // because their clocks are known.
  const std::vector<Case> cases = {
      {{"slow-clock.profile", "fast-clock.profile"},
       "slow-clock.profile -> fast-clock.profile by kernel, all samples, compared in time (clocks 1 GHz and 2 GHz), "
       "same within 2%\n"
       "samples 1 of 1 -> 1 of 1, tiles 1 -> 1, span 1.000 -> 0.500 µs (-50.00%)\n"
       "\n"
       "kernel  base cycles  new cycles  base µs  new µs  change µs  change %  status\n"
       "k              1000        1000    1.000   0.500     -0.500   -50.00%  faster\n"},
      {{"slow-clock.profile", "unknown.profile"},
       "slow-clock.profile -> unknown.profile by kernel, all samples, compared in cycles (the new report's clock "
       "unknown), same within 2%\n"
       "samples 1 of 1 -> 1 of 1, tiles 1 -> 1, span 1000 -> 1100 cycles (+10.00%)\n"
       "\n"
       "kernel  base cycles  new cycles  change  change %  status\n"
       "k              1000        1100    +100   +10.00%  slower\n"},
      {{"unknown.profile", "unknown.profile"},
       "unknown.profile -> unknown.profile by kernel, all samples, compared in cycles (both clocks unknown), same "
       "within 2%\n"
       "samples 1 of 1 -> 1 of 1, tiles 1 -> 1, span 1100 -> 1100 cycles (+0.00%)\n"
       "\n"
       "kernel  base cycles  new cycles  change  change %  status\n"
       "k              1100        1100      +0    +0.00%  same\n"},
      // Nothing to compare: the headings alone, and no percentage of an empty span.
      {{"empty.profile", "empty.profile"},
       "empty.profile -> empty.profile by kernel, all samples, compared in cycles at 1 GHz, same within 2%\n"
       "samples 0 of 0 -> 0 of 0, tiles 0 -> 0, span 0 -> 0 cycles (n/a)\n"
       "\n"
       "kernel  base cycles  new cycles  base µs  new µs  change  change %  status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reports[0] + " -> " + c.reports[1]);
    auto result = run_as_typed(c.reports, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.expected);
  }
}

TEST(ProfileDiff, RegressionGate) {
  ScratchDir dir;
  write_pair(dir);
  // Here slow and fast are both 10 % slower, but by 100 and 200 cycles. The equal percentages show
  // that the order of the causes below comes from the change in cycles.
  tarn_package_builder::write_profile(dir / "worse.profile",
                                      sequence({{"slow", 1100}, {"fast", 2200}, {"same", 500}, {"gone", 300}}));

  auto failed = run({"base.profile", "new.profile", "--fail-on-regression"}, dir);
  // 3 keeps a slowdown apart from a failed command, which ends with 1.
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(lines_of(failed.out),
            (Lines{summary_line, fresh_line, gone_line, fast_line, slow_line, same_line}));  // printed as usual
  // A single cause is printed without a number; with two or more, as below, they are numbered from
  // 0.
  EXPECT_EQ(failed.err, "Error: 1 groups slower than the threshold\n\nCaused by:\n    \"slow\"\n");

  // Every slower group is a cause, also those beyond --limit.
  auto two = run({"base.profile", "worse.profile", "--fail-on-regression", "--limit", "1"}, dir);
  // The limit of 1 leaves the summary and one group in the output, but the gate works from a list
  // of slower groups that the limit does not cut. The failure names "fast" first since the chain
  // of causes keeps the comparison's order.
  EXPECT_EQ(two.status, 3);
  EXPECT_EQ(lines_of(two.out).size(), 2u);
  EXPECT_EQ(two.err, "Error: 2 groups slower than the threshold\n\nCaused by:\n    0: \"fast\"\n    1: \"slow\"\n");

  // The threshold is inclusive, so a group exactly 10 % slower passes. The added group "fresh"
  // does not fail the gate either, however much work it brings.
  auto within = run({"base.profile", "new.profile", "--fail-on-regression", "--threshold", "10"}, dir);
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(within.err, "");

  // A report compared with itself passes, every group the same with no change.
  auto self = run({"new.profile", "new.profile", "--fail-on-regression", "--threshold", "0"}, dir);
  EXPECT_EQ(self.status, 0) << self.err;
  Lines lines = lines_of(self.out);
  // One summary line and the four groups of new.profile. This must be an assertion that stops the
  // test, as the lines are indexed next.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with(" spanChange=+0 spanChangePercent=+0.00")) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(" change=+0 changePercent=+0.00 status=same")) << lines[i];

  // Without the flag a regression is only reported.
  EXPECT_EQ(run({"base.profile", "worse.profile"}, dir).status, 0);
}

// The gate's statuses, as CI reads them: 0 no regression, 3 a regression,
// 1 an error, which includes a side on which the filters select nothing
// (a mistyped kernel, an empty report) and a file that is no report.
TEST(ProfileDiff, GateStatuses) {
  ScratchDir dir;
  write_pair(dir);
  tarn_package_builder::write_profile(dir / "empty.profile", ProfileReport{1'000'000'000, {}});
  // A well-formed package of another kind, so that the error says what the file is instead of
  // failing to decode it.
  tarn_package_builder::write_package(dir / "app.tarn", tarn_package_builder::minimal_application());
  // Both sides share this cause; just the context line before it tells which report was meant.
  const std::string package =
      "Caused by:\n    app.tarn is an application package, not a profile report\n";
  struct Case {
    Lines args;
    int status;
    std::string err;  // the start of standard error
  };
  // The filters in the error are written in the command's own order, not as typed: --kernel,
  // --kind, --tile 3, --tile 0 comes back as --kind, --kernel, --tile 0, --tile 3. A value with
  // spaces is quoted, a plain one is not. A removed or added group does not fail the gate among
  // others, but selecting it alone leaves one side without samples, and that is an error.
  const std::vector<Case> cases = {
      {{"base.profile", "new.profile"}, 3, "Error: 1 groups slower than the threshold\n"},
      {{"base.profile", "new.profile", "--threshold", "10"}, 0, ""},
      {{"base.profile", "base.profile"}, 0, ""},
      {{"base.profile", "new.profile", "--kernel", "slow"}, 3, "Error: 1 groups slower than the threshold\n"},
      {{"base.profile", "new.profile", "--kernel", "fast"}, 0, ""},
      // A mistyped kernel selects nothing on either side.
      {{"base.profile", "new.profile", "--kernel", "slo"}, 1,
       "Error: the filters select no sample of the base report base.profile nor of the new report new.profile "
       "(--kernel slo)\n"},
      // A group found on one side only.
      {{"base.profile", "new.profile", "--kernel", "gone"}, 1,
       "Error: the filters select no sample of the new report new.profile (--kernel gone)\n"},
      {{"base.profile", "new.profile", "--kernel", "fresh", "--kind", "compute", "--tile", "3", "--tile", "0"}, 1,
       "Error: the filters select no sample of the base report base.profile (--kind compute --kernel fresh --tile 0 "
       "--tile 3)\n"},
      {{"base.profile", "new.profile", "--operation-contains", "no such op"}, 1,
       "Error: the filters select no sample of the base report base.profile nor of the new report new.profile "
       "(--operation-contains \"no such op\")\n"},
      {{"empty.profile", "new.profile"}, 1, "Error: there is no sample in the base report empty.profile\n"},
      {{"base.profile", "empty.profile"}, 1, "Error: there is no sample in the new report empty.profile\n"},
      {{"app.tarn", "new.profile"}, 1, "Error: reading base report app.tarn\n\n" + package},
      {{"base.profile", "app.tarn"}, 1, "Error: reading new report app.tarn\n\n" + package},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The gate must decide the same way whatever is printed, so each case runs with the lines and
    // with JSON.
    for (bool json : {false, true}) {
      Lines args = c.args;
      args.push_back("--fail-on-regression");
      if (json) args.push_back("--json");
      auto result = run(args, dir);
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
      // Each text starts with the empty string, so for a case that expects no error the check
      // above proves nothing and this one is needed.
      if (c.err.empty()) {
        EXPECT_EQ(result.err, "");
      }
      // An error prints nothing; a regression is printed in full first.
      EXPECT_EQ(result.out.empty(), c.status == 1) << result.out;
    }
  }
  // Without the gate the comparison is printed as it always was, whatever
  // it selects.
  auto ungated = run({"base.profile", "new.profile", "--kernel", "slo"}, dir);
  // No group is left, but the summary is still printed, with 0 of 4 samples matched and the spans
  // of the whole reports.
  EXPECT_EQ(ungated.status, 0) << ungated.err;
  EXPECT_EQ(lines_of(ungated.out),
            (Lines{"clockHz=1000000000 baseTiles=1 baseMatched=0/4 baseSpanCycles=3800 baseSpanMs=0.003800 newTiles=1 "
                   "newMatched=0/4 newSpanCycles=4000 newSpanMs=0.004000 spanChange=+200 spanChangePercent=+5.26"}));
  EXPECT_EQ(run({"base.profile", "empty.profile"}, dir).status, 0);
}

TEST(ProfileDiff, HelpGivesTheExitStatuses) {
  // Help reads no report, so this needs neither a scratch directory nor the helpers above.
  auto help = tarn_testing::run_cli({"profile-diff", "--help"});
  EXPECT_EQ(help.status, 0);
  // The leading line break and two spaces tie each status to the start of a line, so a digit
  // elsewhere in the help cannot match. The texts are the beginnings of the lines in the command's
  // details and have to follow them when those are reworded.
  for (const char* line : {"Exit status:\n", "\n  0  no group slower than the threshold",
                           "\n  1  an error; with --fail-on-regression also filters that select no sample",
                           "\n  2  a usage error\n", "\n  3  --fail-on-regression found a group slower"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
}

TEST(ProfileDiff, InvocationsAndClocks) {
  ScratchDir dir;
  // The report has one sample that stands for several invocations of the kernel, with the count in
  // its metadata and the cycles being their total.
  auto loop = [](std::uint32_t invocations, std::uint32_t cycles) {
    return ProfileReport{1'000'000'000,
                         {TileProfile{0, {compute("loop", 0, cycles, {{"invocations", std::to_string(invocations)}})}}}};
  };
  tarn_package_builder::write_profile(dir / "four.profile", loop(4, 1000));
  tarn_package_builder::write_profile(dir / "eight.profile", loop(8, 2000));
  // The total work doubles, far above the threshold, yet the gate passes: with counts on both
  // sides the status comes from the cycles per invocation, 1000 / 4 = 250 against 2000 / 8 = 250.
  auto doubled = run({"four.profile", "eight.profile", "--fail-on-regression"}, dir);
  EXPECT_EQ(doubled.status, 0) << doubled.err;
  EXPECT_EQ(lines_of(doubled.out).at(1),
            "name=\"loop\" baseSamples=1 newSamples=1 baseWorkCycles=1000 newWorkCycles=2000 baseP95=1000 "
            "newP95=2000 baseMax=1000 newMax=2000 change=+1000 changePercent=+100.00 baseInvocations=4 "
            "newInvocations=8 baseCyclesPerInvocation=250.00 newCyclesPerInvocation=250.00 "
            "perInvocationChangePercent=+0.00 status=same");

  // The same work on a clock twice as fast takes half the time.
  tarn_package_builder::write_profile(dir / "slow-clock.profile", sequence({{"k", 1000}}, 1'000'000'000));
  tarn_package_builder::write_profile(dir / "fast-clock.profile", sequence({{"k", 1000}}, 2'000'000'000));
  auto clocks = run({"slow-clock.profile", "fast-clock.profile"}, dir);
  EXPECT_EQ(clocks.status, 0) << clocks.err;
  // Cycles of different clocks cannot be subtracted, so the changes are given in milliseconds and
  // under other names, spanChangeMs and changeMs. Both are 0.0005 - 0.001 = -0.0005 ms.
  EXPECT_EQ(lines_of(clocks.out),
            (Lines{"baseClockHz=1000000000 newClockHz=2000000000 comparedIn=time baseTiles=1 baseMatched=1/1 "
                   "baseSpanCycles=1000 baseSpanMs=0.001000 newTiles=1 newMatched=1/1 newSpanCycles=1000 "
                   "newSpanMs=0.000500 spanChangeMs=-0.000500 spanChangePercent=-50.00",
                   "name=\"k\" baseSamples=1 newSamples=1 baseWorkCycles=1000 newWorkCycles=1000 baseP95=1000 "
                   "newP95=1000 baseMax=1000 newMax=1000 changeMs=-0.000500 changePercent=-50.00 status=faster"}));
}

// A clock of 0 is unknown. With one on either side (or both) the cycles are
// compared as they are, the first line says so, and no figure is infinite
// or not a number; against an empty base a change has no percentage.
TEST(ProfileDiff, UnknownClocksAndEmptyReportsCompareCycles) {
  ScratchDir dir;
  // The reports come in pairs with the same cycles, one with a clock of 1 GHz and one without, so
  // any difference in a result comes from the clock. The slower ones add 100 cycles to "k", 10 %
  // of the group and 6.67 % of the span of 1500.
  tarn_package_builder::write_profile(dir / "known.profile", sequence({{"k", 1000}, {"m", 500}}));
  tarn_package_builder::write_profile(dir / "unknown.profile", sequence({{"k", 1000}, {"m", 500}}, 0));
  tarn_package_builder::write_profile(dir / "slower.profile", sequence({{"k", 1100}, {"m", 500}}));
  tarn_package_builder::write_profile(dir / "slower-unknown.profile", sequence({{"k", 1100}, {"m", 500}}, 0));
  tarn_package_builder::write_profile(dir / "empty.profile", ProfileReport{1'000'000'000, {}});
  tarn_package_builder::write_profile(dir / "empty-unknown.profile", ProfileReport{0, {}});

  const std::string known = "baseTiles=1 baseMatched=2/2 baseSpanCycles=1500 baseSpanMs=0.001500";
  // Without a clock the time is printed as zero; dividing by the clock of 0 would give infinity.
  const std::string unknown = "baseTiles=1 baseMatched=2/2 baseSpanCycles=1500 baseSpanMs=0.000000";
  const std::string empty = "baseTiles=0 baseMatched=0/0 baseSpanCycles=0 baseSpanMs=0.000000";
  // Turns the figures expected of a report as base into those of the same report as new:
  // "baseTiles=1" becomes "newTiles=1". The loop ends because the replacement does not contain
  // "base".
  auto as_new = [](std::string side) {
    for (std::size_t at = side.find("base"); at != std::string::npos; at = side.find("base", at)) side.replace(at, 4, "new");
    return side;
  };
  struct Case {
    std::string base;
    std::string current;
    std::string first_line;
    // Each group's line from its change on.
    std::map<std::string, std::string> changes;
    std::string regression;  // the gate's error; empty when it passes
    // The gate's status when it does not pass: 3 for a regression, 1 when
    // a report has no sample (nothing is printed then).
    int gate_status = 3;
  };
  const std::string same = "change=+0 changePercent=+0.00 status=same";
  const std::string slower_k = "Error: 1 groups slower than the threshold\n\nCaused by:\n    \"k\"\n";
  // Where one clock is unknown the spans in ms differ, 0.0015 against 0, but the change is +0
  // since it is taken from the cycles. Two reports with the same known clock get the short clockHz
  // form even if one of them is empty. A clock of 0 gives the long form with comparedIn, also when
  // both are 0.
  const std::vector<Case> cases = {
      {"unknown", "known",
       "baseClockHz=0 newClockHz=1000000000 comparedIn=cycles " + unknown + " " + as_new(known) +
           " spanChange=+0 spanChangePercent=+0.00",
       {{"k", same}, {"m", same}}, ""},
      {"known", "unknown",
       "baseClockHz=1000000000 newClockHz=0 comparedIn=cycles " + known + " " + as_new(unknown) +
           " spanChange=+0 spanChangePercent=+0.00",
       {{"k", same}, {"m", same}}, ""},
      {"unknown", "unknown",
       "baseClockHz=0 newClockHz=0 comparedIn=cycles " + unknown + " " + as_new(unknown) +
           " spanChange=+0 spanChangePercent=+0.00",
       {{"k", same}, {"m", same}}, ""},
      // A real regression is found whichever side's clock is unknown.
      {"unknown", "slower",
       "baseClockHz=0 newClockHz=1000000000 comparedIn=cycles " + unknown +
           " newTiles=1 newMatched=2/2 newSpanCycles=1600 newSpanMs=0.001600 spanChange=+100 spanChangePercent=+6.67",
       {{"k", "change=+100 changePercent=+10.00 status=slower"}, {"m", same}}, slower_k},
      {"known", "slower-unknown",
       "baseClockHz=1000000000 newClockHz=0 comparedIn=cycles " + known +
           " newTiles=1 newMatched=2/2 newSpanCycles=1600 newSpanMs=0.000000 spanChange=+100 spanChangePercent=+6.67",
       {{"k", "change=+100 changePercent=+10.00 status=slower"}, {"m", same}}, slower_k},
      // Empty reports: nothing against an empty base has a percentage. The
      // gate refuses to compare with an empty report.
      {"empty", "known",
       "clockHz=1000000000 " + empty + " " + as_new(known) + " spanChange=+1500 spanChangePercent=n/a",
       {{"k", "change=+1000 changePercent=n/a status=added"}, {"m", "change=+500 changePercent=n/a status=added"}},
       "Error: there is no sample in the base report empty.profile\n", 1},
      {"known", "empty",
       "clockHz=1000000000 " + known + " " + as_new(empty) + " spanChange=-1500 spanChangePercent=-100.00",
       {{"k", "change=-1000 changePercent=-100.00 status=removed"},
        {"m", "change=-500 changePercent=-100.00 status=removed"}},
       "Error: there is no sample in the new report empty.profile\n", 1},
      {"empty-unknown", "known",
       "baseClockHz=0 newClockHz=1000000000 comparedIn=cycles " + empty + " " + as_new(known) +
           " spanChange=+1500 spanChangePercent=n/a",
       {{"k", "change=+1000 changePercent=n/a status=added"}, {"m", "change=+500 changePercent=n/a status=added"}},
       "Error: there is no sample in the base report empty-unknown.profile\n", 1},
      {"known", "empty-unknown",
       "baseClockHz=1000000000 newClockHz=0 comparedIn=cycles " + known + " " + as_new(empty) +
           " spanChange=-1500 spanChangePercent=-100.00",
       {{"k", "change=-1000 changePercent=-100.00 status=removed"},
        {"m", "change=-500 changePercent=-100.00 status=removed"}},
       "Error: there is no sample in the new report empty-unknown.profile\n", 1},
      {"empty-unknown", "empty",
       "baseClockHz=0 newClockHz=1000000000 comparedIn=cycles " + empty + " " + as_new(empty) +
           " spanChange=+0 spanChangePercent=n/a",
       {},
       "Error: there is no sample in the base report empty-unknown.profile nor in the new report empty.profile\n",
       1},
  };
  // The text is lowered first so that spellings such as "Inf" and "NaN" are found too; the
  // parameter is unsigned because tolower is undefined for negative values. The search is for
  // plain substrings, so the kernels used in this test must not contain "inf" or "nan".
  auto no_infinity_or_nan = [](std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return !text.contains("inf") && !text.contains("nan");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.current);
    const Lines reports = {c.base + ".profile", c.current + ".profile"};
    for (bool gate : {false, true}) {
      SCOPED_TRACE(gate ? "with the gate" : "without the gate");
      Lines args = reports;
      if (gate) args.push_back("--fail-on-regression");
      // An empty regression text means the gate passes, so the same case expects success with and
      // without the flag.
      const bool fails = gate && !c.regression.empty();

      auto text = run(args, dir);
      EXPECT_EQ(text.status, fails ? c.gate_status : 0);
      EXPECT_EQ(text.err, fails ? c.regression : "");
      // When a side has no sample the command stops before printing, in JSON as well. There is
      // nothing to parse, so the rest of the loop is skipped.
      if (fails && c.gate_status == 1) {
        EXPECT_EQ(text.out, "");
        Lines json_args = args;
        json_args.push_back("--json");
        EXPECT_EQ(run(json_args, dir).out, "");
        continue;
      }
      const Lines lines = lines_of(text.out);
      // Equal counts, together with the lookup of each name below, make sure that no expected
      // group is left out of the output.
      ASSERT_EQ(lines.size(), 1 + c.changes.size()) << text.out;
      EXPECT_EQ(lines[0], c.first_line);
      for (std::size_t i = 1; i < lines.size(); ++i) {
        // The prefix name=" has 6 characters, so the name runs from there to the next quote: in
        // name="k" that quote is at 7, which gives a length of 1.
        const std::string name = lines[i].substr(6, lines[i].find('"', 6) - 6);
        // Stops the test on an unexpected group, since at() on the next line would throw for it.
        ASSERT_TRUE(c.changes.contains(name)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" " + c.changes.at(name))) << lines[i];
      }
      EXPECT_TRUE(no_infinity_or_nan(text.out)) << text.out;

      // From here on the arguments ask for JSON, so run() leaves out the lines format. A
      // regression still ends with 3, but its document is complete and can be parsed.
      args.push_back("--json");
      auto json_run = run(args, dir);
      EXPECT_EQ(json_run.status, fails ? c.gate_status : 0);
      EXPECT_TRUE(no_infinity_or_nan(json_run.out)) << json_run.out;
      const auto json = nlohmann::json::parse(json_run.out);
      EXPECT_EQ(json["comparedIn"], "cycles");
      // What the text shows as n/a is null in JSON. The summary line ends with the span's
      // percentage, so its end tells which one to expect.
      EXPECT_EQ(json["spanChangePercent"].is_null(), c.first_line.ends_with("n/a"));
      ASSERT_EQ(json["groups"].size(), c.changes.size());
      for (const auto& group : json["groups"]) {
        const std::string name = group["name"];
        const std::string& change = c.changes.at(name);
        // The status is the last word of the expected text, so it is cut out after the last space
        // and compared with its "status=" prefix.
        EXPECT_EQ("status=" + group["status"].get<std::string>(), change.substr(change.rfind(' ') + 1)) << name;
        // In a comparison in cycles this field holds a whole number, also for groups found on one
        // side.
        EXPECT_TRUE(group["changeCycles"].is_number_integer()) << name;
        EXPECT_EQ(group["changePercent"].is_null(), change.contains("changePercent=n/a")) << name;
      }
    }
  }
}

TEST(ProfileDiff, JsonDocument) {
  ScratchDir dir;
  write_pair(dir);
  auto result = run({"base.profile", "new.profile", "--json", "--kernel", "slow"}, dir);
  ASSERT_EQ(result.status, 0) << result.err;
  // The document is compared byte for byte, so the order of the fields, the indentation and the
  // final line break are part of what is checked. Unlike in the text, percentages are not rounded:
  // 200 / 3800 is given in full. The kernel "slow" has no invocations metadata, so those five
  // fields are null instead of being left out.
  EXPECT_EQ(result.out, R"({
  "base": {
    "clockHz": 1000000000,
    "tileCount": 1,
    "sampleCount": 4,
    "matchedSampleCount": 1,
    "profileSpanCycles": 3800,
    "profileSpanMs": 0.0038
  },
  "new": {
    "clockHz": 1000000000,
    "tileCount": 1,
    "sampleCount": 4,
    "matchedSampleCount": 1,
    "profileSpanCycles": 4000,
    "profileSpanMs": 0.004
  },
  "comparedIn": "cycles",
  "spanChangeCycles": 200,
  "spanChangeMs": 0.0002,
  "spanChangePercent": 5.2631578947368425,
  "thresholdPercent": 2.0,
  "slowerGroups": [
    "slow"
  ],
  "groups": [
    {
      "name": "slow",
      "status": "slower",
      "changeCycles": 100,
      "changeMs": 0.0001,
      "changePercent": 10.0,
      "baseInvocations": null,
      "newInvocations": null,
      "baseCyclesPerInvocation": null,
      "newCyclesPerInvocation": null,
      "perInvocationChangePercent": null,
      "base": {
        "name": "slow",
        "dimensions": {},
        "sampleCount": 1,
        "tileCount": 1,
        "phaseCount": 1,
        "phaseCycles": 1000,
        "phaseMs": 0.001,
        "workCycles": 1000,
        "averageActiveTiles": 1.0,
        "meanCycles": 1000.0,
        "p50Cycles": 1000,
        "p95Cycles": 1000,
        "maximumCycles": 1000,
        "firstOffset": 0,
        "lastOffset": 1000
      },
      "new": {
        "name": "slow",
        "dimensions": {},
        "sampleCount": 1,
        "tileCount": 1,
        "phaseCount": 1,
        "phaseCycles": 1100,
        "phaseMs": 0.0011,
        "workCycles": 1100,
        "averageActiveTiles": 1.0,
        "meanCycles": 1100.0,
        "p50Cycles": 1100,
        "p95Cycles": 1100,
        "maximumCycles": 1100,
        "firstOffset": 0,
        "lastOffset": 1100
      }
    }
  ]
}
)");

  // Added and removed groups have null on their missing side.
  auto all = nlohmann::json::parse(run({"base.profile", "new.profile", "--json"}, dir).out);
  // Without a filter the groups come in the default order, so fresh (+600) is first and gone
  // (-300) second.
  ASSERT_EQ(all["groups"].size(), 5u);
  EXPECT_EQ(all["groups"][0]["name"], "fresh");
  EXPECT_TRUE(all["groups"][0]["base"].is_null());
  EXPECT_TRUE(all["groups"][0]["changePercent"].is_null());
  EXPECT_EQ(all["groups"][1]["status"], "removed");
  EXPECT_TRUE(all["groups"][1]["new"].is_null());
}

TEST(ProfileDiff, Failures) {
  ScratchDir dir;
  write_pair(dir);
  // The file is written like any other report but for its schema version, so the reader gets as
  // far as rejecting the version. The next one is not a message at all and fails in decoding.
  tarn_package_builder::write_profile(dir / "v5.profile", ProfileReport{1, {}}, {.schema_version = 5});
  tarn_testing::write_file(dir / "garbage.profile", "not a message");
  struct Case {
    Lines args;
    std::string err;
  };
  // The two reports are read on two threads, but the results are looked at after both have
  // finished, base first. The error for two unreadable reports therefore does not depend on which
  // read ends first.
  for (const Case& c : {
           Case{{"missing.profile", "new.profile"},
                "Error: reading base report missing.profile\n\nCaused by:\n    No such file or directory (os error 2)\n"},
           Case{{"base.profile", "v5.profile"},
                "Error: reading new report v5.profile\n\nCaused by:\n    invalid package: unsupported profile schema "
                "version 5\n"},
           // Both unreadable: the base is reported.
           Case{{"v5.profile", "missing.profile"},
                "Error: reading base report v5.profile\n\nCaused by:\n    invalid package: unsupported profile schema "
                "version 5\n"},
       }) {
    auto result = run(c.args, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  auto garbage = run({"base.profile", "garbage.profile"}, dir);
  EXPECT_EQ(garbage.status, 1);
  // The rest of this cause is the Cap'n Proto library's own wording, so the comparison stops at
  // the prefix before it.
  EXPECT_EQ(garbage.err.rfind("Error: reading new report garbage.profile\n\nCaused by:\n    0: Cap'n Proto error: ", 0), 0u)
      << garbage.err;

  // "-1" is taken as the option's value although it begins with a dash, and is then refused as
  // negative. "1e3" is refused too, so a threshold has to be written without an exponent. These
  // fail while the arguments are parsed, hence status 2 and not 1.
  for (const char* threshold : {"-1", "ten", "", "1e3"}) {
    auto usage = run({"base.profile", "new.profile", "--threshold", threshold}, dir);
    EXPECT_EQ(usage.status, 2) << threshold;
    EXPECT_NE(usage.err.find("for '--threshold <PCT>': expected a non-negative number"), std::string::npos)
        << usage.err;
  }
}

}  // namespace
