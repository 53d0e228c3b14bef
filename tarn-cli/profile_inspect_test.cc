// profile-inspect run as the real binary on reports written by the package
// builder: its one line of totals, and the reader's failures as the profile
// commands that read one report report them.
#include <gtest/gtest.h>

#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"
#include "tarn_package.h"

namespace {

using namespace tarn_cli_testing;

// Two tiles run the same exchange step at slightly different times and a third tile has no
// samples, so per-sample sums and per-phase figures come out different in the expected line.
TEST(ProfileInspect, Totals) {
  ScratchDir dir;
  using tarn_package::ProfileExchangeActivityKind;
  // Both exchange samples share this step, so its activity counts twice: send 2 x 30 = 60, receive
  // 2 x 50 = 100, idle 2 x (100 - 30 - 50) = 40.
  StepSpec exchange{.kind = ProfileStepKind::Exchange, .phase = 5, .exchange_event_cycles = 100,
                    .activities = {{ProfileExchangeActivityKind::Send, 0, 30}, {ProfileExchangeActivityKind::Receive, 0, 50}}};
  ProfileReport report{1000,
                       {TileProfile{0, {sample(exchange, 500, 620), sample({.kernel = "k"}, 620, 700)}},
                        TileProfile{1, {sample(exchange, 510, 600)}}, TileProfile{2, {}}}};
  tarn_package_builder::write_profile(dir / "p.profile", report);
  auto result = run({"profile-inspect", "p.profile"}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  // The phase figures count once, not per sample: 620 - 510 = 110 measured from the later start to
  // the last end, 510 - 500 = 10 of arrival wait, and 110 - 100 = 10 at the boundary.
  EXPECT_EQ(result.out,
            "clockHz=1000 tiles=3 samples=3 exchangeSamples=2 describedExchangeSamples=2 sendIntervals=2 "
            "receiveIntervals=2 estimatedSendWorkCycles=60 estimatedReceiveWorkCycles=100 "
            "estimatedExchangeIdleWorkCycles=40 measuredExchangePhaseCycles=110 scheduledExchangeEventCycles=100 "
            "exchangeArrivalWaitCycles=10 exchangePhaseBoundaryCycles=10\n");

  // A report without tiles still prints every field, with the clock kept and the rest zero.
  tarn_package_builder::write_profile(dir / "empty.profile", ProfileReport{7, {}});
  EXPECT_EQ(run({"profile-inspect", "empty.profile"}, dir).out,
            "clockHz=7 tiles=0 samples=0 exchangeSamples=0 describedExchangeSamples=0 sendIntervals=0 "
            "receiveIntervals=0 estimatedSendWorkCycles=0 estimatedReceiveWorkCycles=0 "
            "estimatedExchangeIdleWorkCycles=0 measuredExchangePhaseCycles=0 scheduledExchangeEventCycles=0 "
            "exchangeArrivalWaitCycles=0 exchangePhaseBoundaryCycles=0\n");
  // The final log line follows the result when logging is on.
  auto logged = tarn_testing::run_cli({"profile-inspect", "empty.profile"}, {.cwd = dir.path()});
  auto logged_lines = lines_of(tarn_testing::strip_timestamps(logged.out));
  // Must be an ASSERT, because the checks below index both lines.
  ASSERT_EQ(logged_lines.size(), 2u);
  EXPECT_EQ(logged_lines[0].substr(0, 10), "clockHz=7 ");
  EXPECT_TRUE(logged_lines[1].ends_with(" INFO command completed")) << logged_lines[1];
}

TEST(ProfileCommands, ReaderFailures) {
  ScratchDir dir;
  // The report is well formed apart from its schema version, so the version check is what rejects
  // it.
  tarn_package_builder::write_profile(dir / "v5.profile", ProfileReport{1, {}}, {.schema_version = 5});
  tarn_testing::write_file(dir / "garbage.profile", "not a message");
  for (const char* command : {"profile-inspect", "profile-query"}) {
    auto missing = run({command, "missing.profile"}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    auto v5 = run({command, "v5.profile"}, dir);
    EXPECT_EQ(v5.status, 1);
    EXPECT_EQ(v5.err, "Error: invalid package: unsupported profile schema version 5\n");
    auto garbage = run({command, "garbage.profile"}, dir);
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.out, "");
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the library's own wording free.
    EXPECT_EQ(garbage.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << garbage.err;
  }
}

}  // namespace
