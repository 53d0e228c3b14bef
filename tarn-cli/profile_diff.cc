// profile-diff: what changed between two runs. Reads a base and a new
// profile report, compares them group by group (tarn_profile::compare_sides)
// and prints a table of the groups for people; with --format lines one
// name=value line for the two reports and one per group, for scripts; or
// the same as JSON. With --fail-on-regression it is a gate for CI, which
// must not pass by mistake: a side on which the filters select no sample (a
// mistyped --kernel, an empty report) is an error before anything is
// printed, and any group slower than the threshold ends the command with
// status 3 after printing, so that "slower" (3) and "broken" (1) differ.
//
// The two reports are read and summarised on two threads at once; most of
// the command's time is reading, and the reads are independent.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_profile.h"
#include "text_table.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// A report as read, kept with its summary so that the main thread can hand
// it to release_at_exit.
struct ReadSide {
  tarn_package::ProfileReport report;
  tarn_profile::DiffSide side;
};

// Runs once on each thread, so it works on its arguments and locals and takes the query by const
// reference. The word in which, base or new, goes into the error to tell the two files apart.
std::expected<ReadSide, Error> read_side(const Path& path, std::string_view which, const tarn_profile::Query& query) {
  auto report = read_profile_report(path);
  if (!report)
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading {} report {}", which, display_path(path)), report.error()));
  // Must come before the return below, which moves the report away.
  tarn_profile::DiffSide side = tarn_profile::diff_side(*report, query);
  return ReadSide{std::move(*report), std::move(side)};
}

// A percentage can be missing, and n/a keeps the field in the line. The sign is printed for
// increases too, so 4.166 becomes +4.17.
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
  // A group found in one report alone takes its other side from this default summary, so each line
  // has the same leading fields.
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
  // This one test guards four other optionals that are dereferenced below. compare_sides has to
  // set them whenever it sets the per-invocation change.
  if (group.per_invocation_change_percent)
    fmt::format_to(std::back_inserter(line),
                   " baseInvocations={} newInvocations={} baseCyclesPerInvocation={:.2f} "
                   "newCyclesPerInvocation={:.2f} perInvocationChangePercent={}",
                   *group.base_invocations, *group.new_invocations, *group.base_cycles_per_invocation,
                   *group.new_cycles_per_invocation, signed_percent(group.per_invocation_change_percent));
  fmt::format_to(std::back_inserter(line), " status={}", tarn_profile::status_name(group.status));
  return line;
}

// The table for people: a header line of what was compared and how, a line
// of the two sides' totals, then one row per group in the comparison's
// order. Names longer than this are shortened in the middle.
constexpr std::size_t name_width = 32;

std::string percent_text(const std::optional<double>& percent) {
  return percent ? fmt::format("{:+.2f}%", *percent) : "n/a";
}

// What the changes are measured in, and why when a clock is unknown.
std::string units_text(const tarn_profile::ProfileDiff& diff) {
  const std::uint64_t base = diff.base.clock_hz;
  const std::uint64_t current = diff.current.clock_hz;
  if (diff.compared_in == tarn_profile::DiffMeasure::Time)
    return fmt::format("compared in time (clocks {} and {})", clock_rate_text(base), clock_rate_text(current));
  if (diff.same_clock) return fmt::format("compared in cycles at {}", clock_rate_text(base));
  if (base == 0 && current == 0) return "compared in cycles (both clocks unknown)";
  return fmt::format("compared in cycles (the {} report's clock unknown)", base == 0 ? "base" : "new");
}

std::string totals_line(const tarn_profile::ProfileDiff& diff) {
  const auto& base = diff.base;
  const auto& current = diff.current;
  std::string span;
  if (diff.compared_in == tarn_profile::DiffMeasure::Time) {
    const TimeUnit unit = time_unit_for(std::max(base.span_ms, current.span_ms));
    span = fmt::format("{} -> {} {}", time_text(base.span_ms, unit), time_text(current.span_ms, unit), unit.name);
  } else {
    span = fmt::format("{} -> {} cycles", base.span_cycles, current.span_cycles);
  }
  return fmt::format("samples {} of {} -> {} of {}, tiles {} -> {}, span {} ({})", base.matched_sample_count,
                     base.sample_count, current.matched_sample_count, current.sample_count, base.tile_count,
                     current.tile_count, span, percent_text(diff.span_change_percent));
}

std::string diff_table(const ProfileDiff& command, const tarn_profile::ProfileDiff& diff) {
  using Side = std::optional<tarn_profile::GroupSummary>;
  const bool in_time = diff.compared_in == tarn_profile::DiffMeasure::Time;
  // Each side's time is known when both clocks are.
  const bool times = in_time || diff.same_clock;
  auto work_ms = [](const Side& side, std::uint64_t clock_hz) {
    return side ? tarn_profile::cycles_to_ms(side->work_cycles, clock_hz) : 0.0;
  };
  double largest_ms = 0;
  bool per_call = false;
  for (const auto& group : diff.groups) {
    largest_ms = std::max({largest_ms, work_ms(group.base, diff.base.clock_hz),
                           work_ms(group.current, diff.current.clock_hz)});
    per_call = per_call || group.per_invocation_change_percent.has_value();
  }
  const TimeUnit unit = time_unit_for(largest_ms);

  std::vector<TableColumn> columns = {{std::string(group_name(command.group_by)), Align::Left, name_width},
                                      {"base cycles", Align::Right},
                                      {"new cycles", Align::Right}};
  if (times) {
    columns.push_back({fmt::format("base {}", unit.name), Align::Right});
    columns.push_back({fmt::format("new {}", unit.name), Align::Right});
  }
  columns.push_back({in_time ? fmt::format("change {}", unit.name) : "change", Align::Right});
  columns.push_back({"change %", Align::Right});
  if (per_call) columns.push_back({"per call", Align::Right});
  columns.push_back({"status"});
  TextTable table(std::move(columns));

  // A side without the group shows "-", not a work of 0.
  auto cycles = [](const Side& side) { return side ? fmt::format("{}", side->work_cycles) : "-"; };
  auto time = [&](const Side& side, std::uint64_t clock_hz) {
    return side ? time_text(work_ms(side, clock_hz), unit) : "-";
  };
  for (const auto& group : diff.groups) {
    std::vector<std::string> row = {group.name, cycles(group.base), cycles(group.current)};
    if (times) {
      row.push_back(time(group.base, diff.base.clock_hz));
      row.push_back(time(group.current, diff.current.clock_hz));
    }
    row.push_back(group.change_cycles ? fmt::format("{:+}", *group.change_cycles)
                                      : time_text(group.change_ms, unit, true));
    row.push_back(percent_text(group.change_percent));
    if (per_call)
      row.push_back(group.per_invocation_change_percent ? percent_text(group.per_invocation_change_percent) : "");
    row.push_back(std::string(tarn_profile::status_name(group.status)));
    table.add_row(std::move(row));
  }

  const std::string header =
      fmt::format("{} -> {} by {}, {}, {}, same within {:g}%", display_path(command.base),
                  display_path(command.current), group_name(command.group_by), filter_description(command.filters),
                  units_text(diff), diff.threshold_percent);
  std::string out = fmt::format("{}\n{}\n\n{}", header, totals_line(diff), table.render());
  out.pop_back();  // print_line adds the final newline
  return out;
}

// "N groups slower than the threshold", with each group's name as the next
// cause in the chain; the regression status.
CommandFailure regression_failure(const std::vector<std::string>& slower) {
  std::shared_ptr<const Error> causes;
  for (auto name = slower.rbegin(); name != slower.rend(); ++name)
    causes = tarn_support::share(Error(tarn_support::quoted(*name), std::move(causes)));
  return CommandFailure(Error(fmt::format("{} groups slower than the threshold", slower.size()), std::move(causes)),
                        regression_status);
}

// The gate's error when the selection is empty on a side, naming the sides
// and the filters: "the filters select no sample of the new report b.tpr
// (--kernel gelu)", or "there is no sample in the base report a.tpr".
std::optional<Error> empty_selection(const ProfileDiff& command, const tarn_profile::DiffSide& base,
                                     const tarn_profile::DiffSide& current) {
  const std::string filters = filter_options_text(command.filters);
  const bool filtered = !filters.empty();
  std::vector<std::string> sides;
  if (base.report.matched_sample_count == 0)
    sides.push_back(fmt::format("{} the base report {}", filtered ? "of" : "in", display_path(command.base)));
  if (current.report.matched_sample_count == 0)
    sides.push_back(fmt::format("{} the new report {}", filtered ? "of" : "in", display_path(command.current)));
  if (sides.empty()) return std::nullopt;
  const std::string where = fmt::format("{}", fmt::join(sides, " nor "));
  if (!filtered) return Error(fmt::format("there is no sample {}", where));
  return Error(fmt::format("the filters select no sample {} ({})", where, filters));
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
  if (command.fail_on_regression) {
    if (auto empty = empty_selection(command, base->side, current->side)) {
      tarn_support::release_at_exit(std::move(*base));
      tarn_support::release_at_exit(std::move(*current));
      return std::unexpected(std::move(*empty));
    }
  }

  tarn_profile::DiffOptions options{.threshold_percent = command.threshold, .sort_by = command.sort_by};
  if (command.limit != 0) options.limit = command.limit;
  const tarn_profile::ProfileDiff diff = tarn_profile::compare_sides(base->side, current->side, options);
  // The comparison owns copies of everything it shows.
  tarn_support::release_at_exit(std::move(*base));
  tarn_support::release_at_exit(std::move(*current));

  if (command.json) {
    print_line(tarn_profile::pretty_json(diff));
  } else if (command.format == TextFormat::Lines) {
    std::string out = first_line(diff);
    for (const auto& group : diff.groups) out += "\n" + group_line(group);
    print_line(out);
  } else {
    print_line(diff_table(command, diff));
  }
  if (command.fail_on_regression && !diff.slower_groups.empty())
    return std::unexpected(regression_failure(diff.slower_groups));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileDiff> ProfileDiff::definition = {
    .name = "profile-diff",
    .summary = "Compare two profile reports group by group, optionally failing on a slowdown",
    .details = "Exit status:\n"
               "  0  no group slower than the threshold (or no --fail-on-regression)\n"
               "  1  an error; with --fail-on-regression also filters that select no sample of a report\n"
               "  2  a usage error\n"
               "  3  --fail-on-regression found a group slower than the threshold",
    .examples = "tarn-cli profile-diff base.tpr new.tpr --kind compute\n"
                "tarn-cli profile-diff base.tpr new.tpr --threshold 5 --fail-on-regression",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileDiff& command) {
          arguments.positional("base", "BASE", command.base, "Profile report of the earlier run");
          arguments.positional("new", "NEW", command.current, "Profile report of the run to compare with it");
          add_query_grouping(arguments, command.group_by, command.sort_by);
          add_query_filters(arguments, command.filters);
          arguments.option("--threshold", "PCT", command.threshold,
                           {.default_text = "2", .help = "Changes of at most this many per cent count as the same"},
                           parse_percent);
          arguments.flag("--fail-on-regression", command.fail_on_regression,
                         "Exit with status 3 when any group is slower than the threshold, also one beyond --limit");
          arguments.option("--limit", "LIMIT", command.limit,
                           {.default_text = "20", .help = "Show at most this many groups; 0 shows all"});
          add_text_format(arguments, command.format, "table");
          arguments.flag("--json", command.json, "Print the comparison as one JSON document instead");
        },
    .run = run_profile_diff,
    .writes_document = [](const ProfileDiff& command) { return command.json; },
};

}  // namespace tarn_stack
