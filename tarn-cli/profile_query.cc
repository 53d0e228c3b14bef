// profile-query: groups and filters the samples of a profile report
// (tarn_profile::query) and prints the groups and the longest samples as
// name=value lines, or the whole result as JSON. A report that cannot be
// opened is the bare operating-system error; one the reader rejects is the
// reader's PackageError, unchanged.
#include <string>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

HandlerResult run_profile_query(ProfileQuery command) {
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());

  tarn_profile::Query query{command.filters};
  apply_query_grouping(command, query);
  if (command.limit != 0) query.limit = command.limit;
  query.sample_limit = command.samples;

  const tarn_profile::QueryReport result = tarn_profile::query(*report, query);
  tarn_support::release_at_exit(std::move(*report));  // the result owns copies of everything it shows

  if (command.json) {
    print_line(tarn_profile::pretty_json(result));
    return {};
  }

  std::string out = fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", result.tile_count,
                                result.matched_sample_count, result.sample_count, result.profile_span_cycles,
                                result.profile_span_ms);
  for (const auto& group : result.groups)
    fmt::format_to(std::back_inserter(out),
                   "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} max={}\n",
                   tarn_support::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
                   group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset, group.p95_cycles,
                   group.maximum_cycles);
  for (const auto& sample : result.samples)
    fmt::format_to(std::back_inserter(out), "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}\n",
                   sample.physical_tile, sample.offset, sample.offset + sample.duration, sample.duration, sample.phase,
                   sample.epoch, tarn_support::quoted(sample.operation), tarn_support::quoted(sample.kernel));
  out.pop_back();  // print_line adds the final newline
  print_line(out);
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileQuery> ProfileQuery::definition = {
    .name = "profile-query",
    .summary = "Group and filter the samples of a profile report, with percentiles, as text or JSON",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileQuery& command) {
          arguments.positional("profile", "PROFILE", command.profile);
          add_query_grouping(arguments, command);
          add_query_filters(arguments, command.filters);
          arguments.option("--samples", "SAMPLES", command.samples,
                           {.default_text = "0", .help = "Include the longest matching individual samples"});
          arguments.option("--at-offset", "AT_OFFSET", command.filters.at_offset,
                           "Restrict matches to samples active at this normalized cycle offset");
          arguments.option("--limit", "LIMIT", command.limit, {.default_text = "20"});
          arguments.flag("--json", command.json);
        },
    .run = run_profile_query,
    .writes_document = [](const ProfileQuery& command) { return command.json; },
};

}  // namespace tarn_stack
