// profile-render: reads a profile report and writes its viewer page; with
// --baseline, the page also compares the report with a baseline report
// (read on a second thread while the profile is read). What goes on the
// page beside the report's document (the samples the filters select, the
// page facts) is page_content.h's. With -o - the page goes to standard
// output and the result line to standard error.
//
// The plain page's failures are the bare operating-system error or the
// reader's error, as they always were. With a baseline (two reports, either
// of which may be the one that failed) and on standard output, every error
// says what was being read or written and names it: "reading report PATH",
// "reading baseline report PATH", "cannot create PATH", "cannot write PATH"
// or "cannot write standard output".
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "document_output.h"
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

// `error` as it is, or under `context` when the command names what failed.
Error named_if(bool named, std::string context, Error error) {
  return named ? tarn_support::with_context(std::move(context), std::move(error)) : std::move(error);
}

HandlerResult run_profile_render(ProfileRender command) {
  const bool to_standard_output = is_standard_output(command.output);
  const bool named = command.baseline || to_standard_output;
  std::vector<Path> inputs = {command.profile};
  if (command.baseline) inputs.push_back(*command.baseline);
  if (!to_standard_output)
    if (auto refused = refuse_output_over_input(command.output, inputs); !refused)
      return std::unexpected(refused.error());
  std::expected<Baseline, Error> baseline = Baseline{};
  std::optional<std::thread> baseline_reader;
  if (command.baseline) baseline_reader.emplace([&] { baseline = read_baseline(command); });
  auto report = read_profile_report(command.profile);
  if (baseline_reader) baseline_reader->join();
  if (!report)
    return std::unexpected(
        named_if(named, fmt::format("reading report {}", display_path(command.profile)), report.error()));
  if (!baseline) return std::unexpected(baseline.error());
  // The page holds copies of everything it shows of the baseline.
  std::string addition = std::move(baseline->part.addition);
  tarn_support::release_at_exit(std::move(baseline->report));
  std::optional<PageBaseline> baseline_facts;
  if (command.baseline) baseline_facts = std::move(baseline->part.facts);
  auto page = rendered_page(command, *report, std::move(baseline_facts));
  if (!page) return std::unexpected(page.error());
  // The page is streamed into the replacement file (or standard output) as
  // it is formatted; a file is put in place only when complete.
  const std::string output_text = output_name(command.output);
  auto output = DocumentOutput::open(command.output);
  if (!output)
    return std::unexpected(
        named_if(named, fmt::format("cannot create {}", output_text), tarn_support::os_error(output.error())));
  auto written = write_profile_html(page->shown(*report), *output, page->parts(addition));
  if (!written) return std::unexpected(named_if(named, fmt::format("cannot write {}", output_text), written.error()));
  if (auto committed = output->commit(); !committed)
    return std::unexpected(
        named_if(named, fmt::format("cannot write {}", output_text), tarn_support::os_error(committed.error())));
  warn_when_too_large(*written, page->shown(*report).sample_count());
  print_line(fmt::format("profile={} tiles={} output={}", display_path(command.profile), report->tiles.size(),
                         display_path(command.output)),
             to_standard_output ? stderr : stdout);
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
                           {.required = true, .help = "HTML page to write; - for standard output"});
          arguments.option("--baseline", "BASE", command.baseline,
                           "Compare with this earlier report: flame graph colours and kernel table columns");
          arguments.option("--threshold", "PCT", command.threshold,
                           {.default_text = "2",
                            .help = "With --baseline, changes of at most this many per cent count as the same, "
                                    "as in profile-diff"},
                           parse_percent);
          add_query_filters(arguments, command.filters);
          add_time_window(arguments, command.window);
        },
    .run = run_profile_render,
    .writes_document = [](const ProfileRender& command) { return is_standard_output(command.output); },
};

}  // namespace tarn_stack
