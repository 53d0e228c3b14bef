// The profile commands: profile-extract turns a run's raw output into a
// profile report file; profile-inspect, profile-query and profile-calibrate
// read report files and print or write what the profile analysis computes.
//
// A failure to open, read or write a file stays the bare operating-system
// error, and the readers' PackageError passes up unchanged (profile-calibrate
// names the failing report).
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// Reads the report, has the exchange totals computed from it, and prints both as one line of
// key=value fields. The placeholders are filled by position, so a new field needs its argument at
// the same place in the list.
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
  // The report is moved away here, so this has to follow the print, which still reads its clock,
  // tiles and sample count.
  tarn_support::release_at_exit(std::move(*report));
  return {};
}

// Runs in a fixed order: check the paths, read the package, read the raw output, build the report,
// write it. Each step returns its error at once, so a bad input leaves an existing output file as
// it was.
HandlerResult run_profile_extract(ProfileExtract command) {
  // Both inputs are checked before anything is read or written, so the report cannot replace the
  // package or the raw output it is made from.
  const Path inputs[] = {command.package, command.device_output};
  if (auto refused = refuse_output_over_input(command.output, inputs); !refused) return std::unexpected(refused.error());
  auto application = read_application(command.package);
  if (!application) return std::unexpected(application.error());

  auto device_output = read_whole_file(command.device_output);
  if (!device_output) return std::unexpected(device_output.error());

  // The clock comes from the command line, not from a measurement made here. Cycles are turned
  // into times with it later, so a wrong value gives wrong times without an error.
  auto report = application->profile_report(*device_output, command.clock_hz);
  if (!report) return std::unexpected(tarn_support::as_error(report.error()));

  if (auto written = write_profile_report(command.output, *report); !written) return std::unexpected(written.error());

  print_line(fmt::format("package={} deviceOutputBytes={} tiles={} profile={}", display_path(command.package),
                         device_output->size(), report->tiles.size(), display_path(command.output)));
  return {};
}

// Loads all the reports into memory first, because calibration takes them together and compares
// their clocks. The output is written only after every report has been read and collated, so a
// failure before that leaves no new file.
HandlerResult run_profile_calibrate(ProfileCalibrate command) {
  if (auto refused = refuse_output_over_input(command.output, command.profiles); !refused)
    return std::unexpected(refused.error());
  std::vector<tarn_package::ProfileReport> reports;
  reports.reserve(command.profiles.size());
  for (const Path& path : command.profiles) {
    // Opening and reading are separate steps so that their errors can differ: a file that cannot
    // be opened gives the bare system error, while one the reader rejects is named with "reading
    // PATH".
    auto file = tarn_support::OwnedFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto report = tarn_package::ProfileReport::read(std::move(*file));
    if (!report)
      return std::unexpected(
          tarn_support::with_context("reading " + display_path(path), tarn_support::as_error(report.error())));
    reports.push_back(std::move(*report));
  }

  // The target and build id are moved out of the command and must not be used after this. The
  // profile paths and the output path stay, as the summary line needs them.
  auto database = tarn_profile::calibrate_profiles(reports, std::move(command.target), std::move(command.build_id));
  if (!database) return std::unexpected(Error(database.error()));
  tarn_support::release_at_exit(std::move(reports));  // the database owns copies of everything it needs

  // The text is made in full before the output is touched, so a failure here does not leave a
  // half-written database.
  auto text = tarn_profile::pretty(tarn_profile::to_json(*database));
  if (!text) return std::unexpected(Error(text.error()));
  if (auto written = write_whole_file(command.output, *text); !written) return std::unexpected(written.error());

  // Counts the paths in the command, since the reports have already been moved away.
  print_line(fmt::format("profiles={} measurements={} output={}", command.profiles.size(),
                         database->measurements.size(), display_path(command.output)));
  return {};
}

// Builds one query from the command's options, runs it on the report, and shows the result either
// as JSON or as lines of text. Both forms come from the same result, so the options select the
// same samples for each.
HandlerResult run_profile_query(ProfileQuery command) {
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());

  // The filters are copied in as a whole, so a new option that writes into them, as --at-offset
  // does, needs no line here. The grouping and the limits are set separately below.
  tarn_profile::Query query{command.filters};
  apply_query_grouping(command, query);
  // A limit of 0 does not mean zero groups: it leaves the query's limit as it stands.
  if (command.limit != 0) query.limit = command.limit;
  query.sample_limit = command.samples;

  const tarn_profile::QueryReport result = tarn_profile::query(*report, query);
  tarn_support::release_at_exit(std::move(*report));  // the result owns copies of everything it shows

  // JSON output returns here, so a field added to the text below does not reach it.
  if (command.json) {
    auto text = tarn_profile::pretty_json(result);
    if (!text) return std::unexpected(Error(text.error()));
    print_line(*text);
    return {};
  }

  // Each piece of text below ends with its own newline, and this first line is always there, even
  // when nothing matched.
  std::string out = fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", result.tile_count,
                                result.matched_sample_count, result.sample_count, result.profile_span_cycles,
                                result.profile_span_ms);
  for (const auto& group : result.groups)
    fmt::format_to(std::back_inserter(out),
                   "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} max={}\n",
                   tarn_support::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
                   group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset, group.p95_cycles,
                   group.maximum_cycles);
  // A sample holds its start and its length, and the range shows start and end: offset 100 with
  // duration 25 prints range=100..125 cycles=25.
  for (const auto& sample : result.samples)
    fmt::format_to(std::back_inserter(out), "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}\n",
                   sample.physical_tile, sample.offset, sample.offset + sample.duration, sample.duration, sample.phase,
                   sample.epoch, tarn_support::quoted(sample.operation), tarn_support::quoted(sample.kernel));
  // This cannot run on an empty string, because the totals line was written first.
  out.pop_back();  // print_line adds the final newline
  print_line(out);
  return {};
}

}  // namespace

// With constinit the compiler rejects an initializer that would need to run at startup, so the
// definition is ready before any dynamic initialization in the program.
constinit const CommandDefinition<ProfileInspect> ProfileInspect::definition = {
    .name = "profile-inspect",
    .summary = "Print one line of totals for a profile report, with an exchange summary",
    .add_arguments = [](ArgumentRegistry& arguments,
                        ProfileInspect& command) { arguments.positional("profile", "PROFILE", command.profile); },
    .run = run_profile_inspect,
};

constinit const CommandDefinition<ProfileExtract> ProfileExtract::definition = {
    .name = "profile-extract",
    .summary = "Turn the runtime output of a run into a profile report",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileExtract& command) {
          arguments.positional("package", "PACKAGE", command.package);
          arguments.positional("device_output", "DEVICE_OUTPUT", command.device_output);
          arguments.option("-o,--output", "OUTPUT", command.output, {.required = true});
          // Used when the option is not given: 1500000000 is 1.5 GHz.
          arguments.option("--clock-hz", "CLOCK_HZ", command.clock_hz, {.default_text = "1500000000"});
        },
    .run = run_profile_extract,
};

constinit const CommandDefinition<ProfileCalibrate> ProfileCalibrate::definition = {
    .name = "profile-calibrate",
    .summary = "Collate profiled local work into a machine-readable estimator database",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileCalibrate& command) {
          // The order typed is the order of reading, so it decides which of several bad reports is
          // named.
          arguments.positional("profiles", "PROFILES", command.profiles);
          arguments.option("-o,--output", "OUTPUT", command.output, {.required = true});
          arguments.option("--target", "TARGET", command.target, {.default_text = "tarn21"});
          // Required, with no default, unlike the target: a database cannot be written without
          // saying which build it measured.
          arguments.option("--build-id", "BUILD_ID", command.build_id,
                           {.required = true, .help = "Kernel/runtime build identity used to reject stale measurements"});
        },
    .run = run_profile_calibrate,
};

constinit const CommandDefinition<ProfileQuery> ProfileQuery::definition = {
    .name = "profile-query",
    .summary = "Group and filter the samples of a profile report, with percentiles, as text or JSON",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileQuery& command) {
          arguments.positional("profile", "PROFILE", command.profile);
          // Stores its options in the command; apply_query_grouping carries them into the query
          // when the command runs, so the two have to change together.
          add_query_grouping(arguments, command);
          add_query_filters(arguments, command.filters);
          arguments.option("--samples", "SAMPLES", command.samples,
                           {.default_text = "0", .help = "Include the longest matching individual samples"});
          arguments.option("--at-offset", "AT_OFFSET", command.filters.at_offset,
                           "Restrict matches to samples active at this normalized cycle offset");
          // Without the option the limit is 20. An explicit 0 is handled in run_profile_query,
          // which then does not set the query's limit.
          arguments.option("--limit", "LIMIT", command.limit, {.default_text = "20"});
          arguments.flag("--json", command.json);
        },
    .run = run_profile_query,
};

}  // namespace tarn_stack
