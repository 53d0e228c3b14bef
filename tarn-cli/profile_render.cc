// profile-render: reads a profile report and writes its viewer page; with
// --baseline, the page also compares the report with a baseline report
// (read on a second thread while the profile is read).
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "file_replacement.h"
#include "handler_files.h"
#include "profile_comparison.h"
#include "profile_html.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// The baseline report and its part of the page, or the error of reading it,
// which names the baseline.
struct Baseline {
  tarn_package::ProfileReport report;
  std::string addition;
};

std::expected<Baseline, Error> read_baseline(const Path& path) {
  auto report = read_profile_report(path);
  if (!report)
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading baseline report {}", display_path(path)), report.error()));
  std::string addition = profile_comparison_addition(*report);
  return Baseline{std::move(*report), std::move(addition)};
}

HandlerResult run_profile_render(ProfileRender command) {
  std::vector<Path> inputs = {command.profile};
  if (command.baseline) inputs.push_back(*command.baseline);
  if (auto refused = refuse_output_over_input(command.output, inputs); !refused) return std::unexpected(refused.error());
  std::expected<Baseline, Error> baseline = Baseline{};
  std::optional<std::thread> baseline_reader;
  if (command.baseline) baseline_reader.emplace([&] { baseline = read_baseline(*command.baseline); });
  auto report = read_profile_report(command.profile);
  if (baseline_reader) baseline_reader->join();
  if (!report) return std::unexpected(report.error());
  if (!baseline) return std::unexpected(baseline.error());
  // The page holds copies of everything it shows of the baseline.
  std::string addition = std::move(baseline->addition);
  tarn_support::release_at_exit(std::move(baseline->report));
  // The page is streamed into the replacement file as it is formatted and
  // put in place only when complete.
  auto output = tarn_support::FileReplacement::create(command.output);
  if (!output) return std::unexpected(tarn_support::os_error(output.error()));
  if (auto written = write_profile_html(*report, *output, addition); !written) return std::unexpected(written.error());
  if (auto committed = output->commit(); !committed) return std::unexpected(tarn_support::os_error(committed.error()));
  print_line(fmt::format("profile={} tiles={} output={}", display_path(command.profile), report->tiles.size(),
                         display_path(command.output)));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileRender> ProfileRender::definition = {
    .name = "profile-render",
    .summary = "Write a self-contained HTML viewer of a profile report",
    .examples = "tarn-cli profile-render demo.tpr -o profile.html\n"
                "tarn-cli profile-render new.tpr -o comparison.html --baseline base.tpr",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileRender& command) {
          arguments.positional("profile", "PROFILE", command.profile, "Profile report to show");
          arguments.option("-o,--output", "OUTPUT", command.output,
                           {.required = true, .help = "HTML page to write"});
          arguments.option("--baseline", "BASE", command.baseline,
                           "Compare with this earlier report: flame graph colours and kernel table columns");
        },
    .run = run_profile_render,
};

}  // namespace tarn_stack
