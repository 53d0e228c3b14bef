// profile-render: reads a profile report and writes its viewer page; with
// --baseline, the page also compares the report with a baseline report
// (read on a second thread while the profile is read). With the query's
// filters or a window of time, the page holds only the samples they select,
// of both reports, and says what it left out.
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "file_replacement.h"
#include "handler_files.h"
#include "log.h"
#include "page_facts.h"
#include "profile_comparison.h"
#include "profile_html.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// The options that make a page of fewer samples, for the warning about a
// page too large for a browser.
constexpr std::string_view cutting_options = "--kind, --kernel, --operation-contains, --tile, --phase, --from, --to";

// The most bytes of one data block. A build with tests reads
// TARN_PAGE_BLOCK_BYTES, so that the browser tests can make a page of
// several blocks out of a small report; any other build uses the
// browser's limit.
std::size_t block_bytes() {
#ifdef TARN_TEST_SEAMS
  if (const char* text = std::getenv("TARN_PAGE_BLOCK_BYTES")) {
    if (auto bytes = parse_decimal(text, most_block_bytes); bytes && *bytes > 0) return *bytes;
  }
#endif
  return most_block_bytes;
}

// The filters of the page for a report with `clock_hz` (the window's times
// become its cycles).
std::expected<tarn_profile::SampleFilter, Error> page_filter(const ProfileRender& command, std::uint64_t clock_hz) {
  tarn_profile::SampleFilter filter = command.filters;
  auto window = cycle_window(command.window, clock_hz);
  if (!window) return std::unexpected(window.error());
  filter.window = *window;
  return filter;
}

// The baseline report and its part of the page, or the error of reading it,
// which names the baseline.
struct Baseline {
  tarn_package::ProfileReport report;
  std::string addition;
  PageBaseline facts;
};

std::expected<Baseline, Error> read_baseline(const ProfileRender& command) {
  const std::string name = display_path(*command.baseline);
  auto report = read_profile_report(*command.baseline);
  if (!report)
    return std::unexpected(tarn_support::with_context(fmt::format("reading baseline report {}", name), report.error()));
  auto filter = page_filter(command, report->clock_hz);
  if (!filter)
    return std::unexpected(tarn_support::with_context(fmt::format("baseline report {}", name), filter.error()));
  Baseline baseline{.report = std::move(*report), .addition = {}, .facts = {.profile = name, .threshold_percent = command.threshold}};
  if (filter->selects_everything()) {
    baseline.addition = profile_comparison_addition(baseline.report, &baseline.facts);
  } else {
    baseline.addition =
        profile_comparison_addition(tarn_profile::selected_report(baseline.report, *filter), &baseline.facts);
  }
  return baseline;
}

// Warns when a browser could not show the page: it still is written, and
// the options that cut it are named.
void warn_when_too_large(const WrittenPage& written, std::size_t samples) {
  if (samples > most_page_samples)
    tarn_log::emit(tarn_log::Level::Warn, "tarn_stack", "page holds more samples than a browser can show",
                   {tarn_log::display("samples", samples), tarn_log::display("most", most_page_samples),
                    tarn_log::display("fewerWith", cutting_options)});
  if (written.oversize)
    tarn_log::emit(tarn_log::Level::Warn, "tarn_stack",
                   "page tables longer than the longest text a browser can read",
                   {tarn_log::display("samples", samples), tarn_log::display("fewerWith", cutting_options)});
}

HandlerResult run_profile_render(ProfileRender command) {
  std::vector<Path> inputs = {command.profile};
  if (command.baseline) inputs.push_back(*command.baseline);
  if (auto refused = refuse_output_over_input(command.output, inputs); !refused) return std::unexpected(refused.error());
  std::expected<Baseline, Error> baseline = Baseline{};
  std::optional<std::thread> baseline_reader;
  if (command.baseline) baseline_reader.emplace([&] { baseline = read_baseline(command); });
  auto report = read_profile_report(command.profile);
  if (baseline_reader) baseline_reader->join();
  if (!report) return std::unexpected(report.error());
  if (!baseline) return std::unexpected(baseline.error());
  auto filter = page_filter(command, report->clock_hz);
  if (!filter) return std::unexpected(filter.error());
  // The page holds copies of everything it shows of the baseline.
  std::string addition = std::move(baseline->addition);
  tarn_support::release_at_exit(std::move(baseline->report));

  PageFacts facts{.profile = display_path(command.profile), .selection = {}, .baseline = {}};
  if (command.baseline) facts.baseline = std::move(baseline->facts);
  PageParts parts{.before_body_end = addition, .most_block_bytes = block_bytes()};
  // A filtered page shows the samples selected, on the whole report's time.
  tarn_package::ProfileReport selected;
  const tarn_package::ProfileReport* shown = &*report;
  if (!filter->selects_everything()) {
    selected = tarn_profile::selected_report(*report, *filter);
    shown = &selected;
    facts.selection = PageSelection{*filter, report->tiles.size(), report->sample_count(), selected.sample_count()};
    parts.base_cycle = tarn_profile::cycle_origin(*report);
  }
  const std::string facts_json = page_facts_json(facts);
  parts.facts = facts_json;

  // The page is streamed into the replacement file as it is formatted and
  // put in place only when complete.
  auto output = tarn_support::FileReplacement::create(command.output);
  if (!output) return std::unexpected(tarn_support::os_error(output.error()));
  auto written = write_profile_html(*shown, *output, parts);
  if (!written) return std::unexpected(written.error());
  if (auto committed = output->commit(); !committed) return std::unexpected(tarn_support::os_error(committed.error()));
  warn_when_too_large(*written, shown->sample_count());
  print_line(fmt::format("profile={} tiles={} output={}", display_path(command.profile), report->tiles.size(),
                         display_path(command.output)));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileRender> ProfileRender::definition = {
    .name = "profile-render",
    .summary = "Write a self-contained HTML viewer of a profile report",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileRender& command) {
          arguments.positional("profile", "PROFILE", command.profile);
          arguments.option("-o,--output", "OUTPUT", command.output, {.required = true});
          arguments.option("--baseline", "BASE", command.baseline,
                           "Compare with this earlier report: flame graph colours and kernel table columns");
          arguments.option("--threshold", "PCT", command.threshold,
                           {.default_text = "2",
                            .help = "With --baseline, changes of at most this many per cent count as the same, "
                                    "as in profile-diff"},
                           parse_percent);
          add_query_filters(arguments, command.filters, FilterHelp::Shown);
          add_time_window(arguments, command.window);
        },
    .run = run_profile_render,
};

}  // namespace tarn_stack
