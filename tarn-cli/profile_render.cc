// profile-render: reads a profile report and writes its viewer page; with
// --baseline, the page also compares the report with a baseline report
// (read on a second thread while the profile is read). What goes on the
// page beside the report's document (the samples the filters select, the
// page facts) is page_content.h's.
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "file_replacement.h"
#include "handler_files.h"
#include "page_content.h"
#include "profile_comparison.h"
#include "profile_html.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// The baseline report and its part of the page, or the error of reading it,
// which names the baseline.
struct Baseline {
  tarn_package::ProfileReport report;
  BaselinePart part;
};

std::expected<Baseline, Error> read_baseline(const ProfileRender& command) {
  const Path& path = *command.baseline;
  auto report = read_profile_report(path);
  if (!report)
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading baseline report {}", display_path(path)), report.error()));
  auto part = baseline_part(command, *report);
  if (!part) return std::unexpected(part.error());
  return Baseline{std::move(*report), std::move(*part)};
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
  // The page holds copies of everything it shows of the baseline.
  std::string addition = std::move(baseline->part.addition);
  tarn_support::release_at_exit(std::move(baseline->report));
  std::optional<PageBaseline> baseline_facts;
  if (command.baseline) baseline_facts = std::move(baseline->part.facts);
  auto page = rendered_page(command, *report, std::move(baseline_facts));
  if (!page) return std::unexpected(page.error());
  // The page is streamed into the replacement file as it is formatted and
  // put in place only when complete.
  auto output = tarn_support::FileReplacement::create(command.output);
  if (!output) return std::unexpected(tarn_support::os_error(output.error()));
  auto written = write_profile_html(page->shown(*report), *output, page->parts(addition));
  if (!written) return std::unexpected(written.error());
  if (auto committed = output->commit(); !committed) return std::unexpected(tarn_support::os_error(committed.error()));
  warn_when_too_large(*written, page->shown(*report).sample_count());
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
