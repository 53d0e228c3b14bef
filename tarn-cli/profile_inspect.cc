// profile-inspect: one line of totals for a profile report, with the
// exchange-activity summary that tarn_profile computes. A report that cannot
// be opened is the bare operating-system error; one the reader rejects is
// the reader's PackageError, unchanged.
#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

HandlerResult run_profile_inspect(ProfileInspect command) {
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());
  const tarn_profile::ExchangeActivitySummary summary = tarn_profile::exchange_activity_summary(*report);
  print_line(fmt::format(
      "clockHz={} tiles={} samples={} exchangeSamples={} describedExchangeSamples={} sendIntervals={} "
      "receiveIntervals={} estimatedSendWorkCycles={} estimatedReceiveWorkCycles={} "
      "estimatedExchangeIdleWorkCycles={} measuredExchangePhaseCycles={} scheduledExchangeEventCycles={} "
      "exchangeArrivalWaitCycles={} exchangePhaseBoundaryCycles={}",
      report->clock_hz, report->tiles.size(), report->sample_count(), summary.exchange_samples,
      summary.described_samples, summary.send_intervals, summary.receive_intervals,
      summary.estimated_send_work_cycles, summary.estimated_receive_work_cycles, summary.estimated_idle_work_cycles,
      summary.measured_phase_cycles, summary.scheduled_event_cycles, summary.arrival_wait_cycles,
      summary.phase_boundary_cycles));
  tarn_support::release_at_exit(std::move(*report));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileInspect> ProfileInspect::definition = {
    .name = "profile-inspect",
    .summary = "Print one line of totals for a profile report, with an exchange summary",
    .examples = "tarn-cli profile-inspect demo.tpr",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileInspect& command) {
          arguments.positional("profile", "PROFILE", command.profile, "Profile report to summarise");
        },
    .run = run_profile_inspect,
};

}  // namespace tarn_stack
