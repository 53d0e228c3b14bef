// profile-query: groups and filters the samples of a profile report
// (tarn_profile::query_for_streaming) and prints the groups and the longest
// samples as name=value lines, or the whole result as JSON, written out as
// the samples are listed (query_output.h); or as tables for people
// (--format table), built whole. A report that cannot be opened is the
// bare operating-system error; one the reader rejects is the reader's
// PackageError, unchanged.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "query_output.h"
#include "tarn_profile.h"
#include "text_table.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// Names and texts longer than this are shortened in the middle.
constexpr std::size_t name_width = 32;

// A header line of what was queried, a line of totals, the groups' table
// and, when there are samples, theirs.
std::string query_tables(const ProfileQuery& command, const tarn_profile::QueryReport& result) {
  const bool clock_known = result.clock_hz != 0;
  std::string out = fmt::format("{} by {}, {}, {}\n", display_path(command.profile), group_name(command.group_by),
                                filter_description(command.filters),
                                clock_known ? "clock " + clock_rate_text(result.clock_hz) : "clock unknown");
  fmt::format_to(std::back_inserter(out), "samples {} of {}, tiles {}, span {} cycles", result.matched_sample_count,
                 result.sample_count, result.tile_count, result.profile_span_cycles);
  if (clock_known) {
    const TimeUnit unit = time_unit_for(result.profile_span_ms);
    fmt::format_to(std::back_inserter(out), " ({} {})", time_text(result.profile_span_ms, unit), unit.name);
  }
  out += "\n\n";

  TextTable groups({{std::string(group_name(command.group_by)), Align::Left, name_width},
                    {"phases", Align::Right},
                    {"tiles", Align::Right},
                    {"samples", Align::Right},
                    {"timeline cycles", Align::Right},
                    {"work cycles", Align::Right},
                    {"range", Align::Right},
                    {"p95", Align::Right},
                    {"max", Align::Right}});
  for (const auto& group : result.groups)
    groups.add_row({group.name, fmt::format("{}", group.phase_count), fmt::format("{}", group.tile_count),
                    fmt::format("{}", group.sample_count), fmt::format("{}", group.phase_cycles),
                    fmt::format("{}", group.work_cycles), fmt::format("{}..{}", group.first_offset, group.last_offset),
                    fmt::format("{}", group.p95_cycles), fmt::format("{}", group.maximum_cycles)});
  out += groups.render();

  if (!result.samples.empty()) {
    TextTable samples({{"tile", Align::Right},
                       {"range", Align::Right},
                       {"cycles", Align::Right},
                       {"phase", Align::Right},
                       {"operation", Align::Left, name_width},
                       {"kernel", Align::Left, name_width}});
    for (const auto& sample : result.samples)
      samples.add_row({fmt::format("{}", sample.physical_tile),
                       fmt::format("{}..{}", sample.offset, sample.offset + sample.duration),
                       fmt::format("{}", sample.duration), fmt::format("{}/{}", sample.phase, sample.epoch),
                       sample.operation, sample.kernel});
    out += "\n" + samples.render();
  }
  out.pop_back();  // print_line adds the final newline
  return out;
}

HandlerResult run_profile_query(ProfileQuery command) {
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());

  tarn_profile::Query query{command.filters};
  apply_query_grouping(command, query);
  if (command.limit != 0) query.limit = command.limit;
  query.sample_limit = command.samples;

  if (command.format == TextFormat::Table && !command.json) {
    const tarn_profile::QueryReport result = tarn_profile::query(*report, query);
    tarn_support::release_at_exit(std::move(*report));  // the result owns copies of everything it shows
    print_line(query_tables(command, result));
    return {};
  }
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
    .examples = "tarn-cli profile-query demo.tpr --group-by kind --format table\n"
                "tarn-cli profile-query demo.tpr --kind compute --samples 5 --json",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileQuery& command) {
          arguments.positional("profile", "PROFILE", command.profile, "Profile report to query");
          add_query_grouping(arguments, command);
          add_query_filters(arguments, command.filters);
          arguments.option("--samples", "SAMPLES", command.samples,
                           {.default_text = "0", .help = "Include the longest matching individual samples"});
          arguments.option("--at-offset", "AT_OFFSET", command.filters.at_offset,
                           "Restrict matches to samples active at this normalized cycle offset");
          arguments.option("--limit", "LIMIT", command.limit,
                           {.default_text = "20", .help = "Show at most this many groups; 0 shows all"});
          add_text_format(arguments, command.format, "lines");
          arguments.flag("--json", command.json, "Print the result as one JSON document instead");
        },
    .run = run_profile_query,
    .writes_document = [](const ProfileQuery& command) { return command.json; },
};

}  // namespace tarn_stack
