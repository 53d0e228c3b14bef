// profile-query: groups and filters the samples of a profile report
// (tarn_profile::query_for_streaming) and prints the groups and the longest
// samples as name=value lines, or the whole result as JSON, written out as
// the samples are listed (query_output.h). A report that cannot be
// opened is the bare operating-system error; one the reader rejects is the
// reader's PackageError, unchanged.
#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "query_output.h"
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

  // The chosen samples refer into the report: it is released only once
  // they are printed.
  const tarn_profile::StreamedQuery result = tarn_profile::query_for_streaming(*report, query);
  print_query_result(result, command.json);
  tarn_support::release_at_exit(std::move(*report));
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
};

}  // namespace tarn_stack
