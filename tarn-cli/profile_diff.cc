// profile-diff: what changed between two runs. Reads a base and a new
// profile report, compares them group by group (tarn_profile::compare_sides)
// and prints one line for the two reports and one per group, or the same as
// JSON. With --fail-on-regression it is a gate: any group slower than the
// threshold makes the command fail after printing.
//
// The two reports are read and summarised on two threads at once; most of
// the command's time is reading, and the reads are independent.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// A report as read, kept with its summary so that the main thread can hand
// it to release_at_exit.
struct ReadSide {
  tarn_package::ProfileReport report;
  tarn_profile::DiffSide side;
};

std::expected<ReadSide, Error> read_side(const Path& path, std::string_view which, const tarn_profile::Query& query) {
  auto report = read_profile_report(path);
  if (!report)
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading {} report {}", which, display_path(path)), report.error()));
  tarn_profile::DiffSide side = tarn_profile::diff_side(*report, query);
  return ReadSide{std::move(*report), std::move(side)};
}

std::string signed_percent(const std::optional<double>& percent) {
  return percent ? fmt::format("{:+.2f}", *percent) : "n/a";
}

std::string first_line(const tarn_profile::ProfileDiff& diff) {
  const auto& base = diff.base;
  const auto& current = diff.current;
  // One known clock shows once; otherwise both, and what was compared.
  std::string clocks = diff.same_clock ? fmt::format("clockHz={}", base.clock_hz)
                                       : fmt::format("baseClockHz={} newClockHz={} comparedIn={}", base.clock_hz,
                                                     current.clock_hz, tarn_profile::measure_name(diff.compared_in));
  std::string span_change = diff.span_change_cycles ? fmt::format("spanChange={:+}", *diff.span_change_cycles)
                                                    : fmt::format("spanChangeMs={:+.6f}", diff.span_change_ms);
  return fmt::format(
      "{} baseTiles={} baseMatched={}/{} baseSpanCycles={} baseSpanMs={:.6f} newTiles={} newMatched={}/{} "
      "newSpanCycles={} newSpanMs={:.6f} {} spanChangePercent={}",
      clocks, base.tile_count, base.matched_sample_count, base.sample_count, base.span_cycles, base.span_ms,
      current.tile_count, current.matched_sample_count, current.sample_count, current.span_cycles, current.span_ms,
      span_change, signed_percent(diff.span_change_percent));
}

std::string group_line(const tarn_profile::GroupComparison& group) {
  static const tarn_profile::GroupSummary absent;
  const auto& base = group.base ? *group.base : absent;
  const auto& current = group.current ? *group.current : absent;
  std::string line = fmt::format(
      "name={} baseSamples={} newSamples={} baseWorkCycles={} newWorkCycles={} baseP95={} newP95={} baseMax={} "
      "newMax={} ",
      tarn_support::quoted(group.name), base.sample_count, current.sample_count, base.work_cycles,
      current.work_cycles, base.p95_cycles, current.p95_cycles, base.maximum_cycles, current.maximum_cycles);
  if (group.change_cycles)
    fmt::format_to(std::back_inserter(line), "change={:+}", *group.change_cycles);
  else
    fmt::format_to(std::back_inserter(line), "changeMs={:+.6f}", group.change_ms);
  fmt::format_to(std::back_inserter(line), " changePercent={}", signed_percent(group.change_percent));
  if (group.per_invocation_change_percent)
    fmt::format_to(std::back_inserter(line),
                   " baseInvocations={} newInvocations={} baseCyclesPerInvocation={:.2f} "
                   "newCyclesPerInvocation={:.2f} perInvocationChangePercent={}",
                   *group.base_invocations, *group.new_invocations, *group.base_cycles_per_invocation,
                   *group.new_cycles_per_invocation, signed_percent(group.per_invocation_change_percent));
  fmt::format_to(std::back_inserter(line), " status={}", tarn_profile::status_name(group.status));
  return line;
}

// "N groups slower than the threshold", with each group's name as the next
// cause in the chain.
Error regression_error(const std::vector<std::string>& slower) {
  std::shared_ptr<const Error> causes;
  for (auto name = slower.rbegin(); name != slower.rend(); ++name)
    causes = tarn_support::share(Error(tarn_support::quoted(*name), std::move(causes)));
  return Error(fmt::format("{} groups slower than the threshold", slower.size()), std::move(causes));
}

HandlerResult run_profile_diff(ProfileDiff command) {
  tarn_profile::Query query{command.filters};
  query.group_by = command.group_by;

  std::expected<ReadSide, Error> current = std::unexpected(Error());
  std::thread current_reader([&] { current = read_side(command.current, "new", query); });
  std::expected<ReadSide, Error> base = read_side(command.base, "base", query);
  current_reader.join();
  if (!base) return std::unexpected(base.error());
  if (!current) return std::unexpected(current.error());

  tarn_profile::DiffOptions options{.threshold_percent = command.threshold, .sort_by = command.sort_by};
  if (command.limit != 0) options.limit = command.limit;
  const tarn_profile::ProfileDiff diff = tarn_profile::compare_sides(base->side, current->side, options);
  // The comparison owns copies of everything it shows.
  tarn_support::release_at_exit(std::move(*base));
  tarn_support::release_at_exit(std::move(*current));

  if (command.json) {
    print_line(tarn_profile::pretty_json(diff));
  } else {
    std::string out = first_line(diff);
    for (const auto& group : diff.groups) out += "\n" + group_line(group);
    print_line(out);
  }
  if (command.fail_on_regression && !diff.slower_groups.empty())
    return std::unexpected(regression_error(diff.slower_groups));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileDiff> ProfileDiff::definition = {
    .name = "profile-diff",
    .summary = "Compare two profile reports group by group, optionally failing on a slowdown",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileDiff& command) {
          arguments.positional("base", "BASE", command.base);
          arguments.positional("new", "NEW", command.current);
          add_query_grouping(arguments, command.group_by, command.sort_by);
          add_query_filters(arguments, command.filters);
          arguments.option("--threshold", "PCT", command.threshold,
                           {.default_text = "2", .help = "Changes of at most this many per cent count as the same"},
                           parse_percent);
          arguments.flag("--fail-on-regression", command.fail_on_regression);
          arguments.option("--limit", "LIMIT", command.limit, {.default_text = "20"});
          arguments.flag("--json", command.json);
        },
    .run = run_profile_diff,
};

}  // namespace tarn_stack
