// profile-export: writes the samples of a profile report that pass the
// query filters and the window of time in a format other tools read: an
// SQLite database, a trace-event JSON document or folded stacks (the
// writers are tarn_profile's exports). With -o - the text formats go to
// standard output and the result line to standard error; a database cannot
// be streamed, so --format sqlite with -o - is refused before anything is
// read.
//
// An output that is the report itself (by name or through a link) is
// refused before anything is read. The output is replaced whole: everything
// goes to a temporary file beside it, renamed over it only once complete; on
// a failure the temporary file is removed and the old output stays. Every
// error names its file and what was being done: "reading report PATH" with
// the reader's error as cause, "cannot create PATH", "cannot write PATH" (or
// "cannot write standard output").
#include <array>
#include <string>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "document_output.h"
#include "handler_files.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

using tarn_profile::ExportFormat;

constexpr std::array<Choice<ExportFormat>, 3> format_names = {{
    {"sqlite", ExportFormat::Sqlite},
    {"trace-json", ExportFormat::TraceJson},
    {"folded", ExportFormat::Folded},
}};

std::string_view format_name(ExportFormat format) {
  for (const auto& choice : format_names)
    if (choice.value == format) return choice.name;
  return {};
}

std::expected<std::size_t, tarn_profile::ExportError> write_export(ExportFormat format,
                                                                   const tarn_package::ProfileReport& report,
                                                                   const tarn_profile::Query& selection,
                                                                   const tarn_profile::ExportSource& source,
                                                                   DocumentOutput& output) {
  const tarn_profile::ExportSink sink = [&output](std::string_view text) { return output.write(text); };
  switch (format) {
    case ExportFormat::Sqlite:
      // SQLite writes the temporary file itself, by its path (never
      // standard output: refused before).
      return tarn_profile::export_sqlite(report, selection, output.file()->path(), source);
    case ExportFormat::TraceJson: return tarn_profile::export_trace_json(report, selection, source, sink);
    case ExportFormat::Folded: return tarn_profile::export_folded(report, selection, sink);
  }
  return 0;
}

HandlerResult run_profile_export(ProfileExport command) {
  const bool to_standard_output = is_standard_output(command.output);
  if (to_standard_output && command.format == ExportFormat::Sqlite)
    return std::unexpected(Error("an SQLite database cannot be written to standard output (-o -): give a file name"));
  const Path inputs[] = {command.profile};
  if (!to_standard_output)
    if (auto refused = refuse_output_over_input(command.output, inputs); !refused)
      return std::unexpected(refused.error());
  auto report = read_profile_report(command.profile);
  if (!report)
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading report {}", display_path(command.profile)), report.error()));

  tarn_profile::Query selection{command.filters};
  auto window = cycle_window(command.window, report->clock_hz);
  if (!window) return std::unexpected(window.error());
  selection.window = *window;

  const std::string output_text = output_name(command.output);
  // Exports are large and read once, by another program: their pages need
  // not stay in the cache, where they would push out the report.
  auto output = DocumentOutput::open(command.output, tarn_support::Caching::Uncached);
  if (!output)
    return std::unexpected(tarn_support::with_context(fmt::format("cannot create {}", output_text),
                                                      tarn_support::os_error(output.error())));

  const ExportFormat format = command.format;
  const tarn_profile::ExportSource source{display_path(command.profile), "tarn-cli " TARN_CLI_VERSION};
  auto exported = write_export(format, *report, selection, source, *output);
  if (!exported)
    return std::unexpected(tarn_support::with_context(fmt::format("cannot write {}", output_text),
                                                      tarn_support::as_error(exported.error())));
  if (auto committed = output->commit(); !committed)
    return std::unexpected(tarn_support::with_context(fmt::format("cannot write {}", output_text),
                                                      tarn_support::os_error(committed.error())));
  tarn_support::release_at_exit(std::move(*report));

  print_line(fmt::format("profile={} format={} samples={} output={}", display_path(command.profile),
                         format_name(format), *exported, display_path(command.output)),
             to_standard_output ? stderr : stdout);
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileExport> ProfileExport::definition = {
    .name = "profile-export",
    .summary = "Write the samples of a profile report as an SQLite database, trace-event JSON or folded stacks",
    .examples = "tarn-cli profile-export demo.tpr -o demo.sqlite --format sqlite\n"
                "tarn-cli profile-export demo.tpr -o demo.folded --format folded --kind compute",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileExport& command) {
          arguments.positional("profile", "PROFILE", command.profile, "The profile report to export");
          arguments.option("-o,--output", "OUTPUT", command.output,
                           {.required = true, .help = "The file to write; an existing one is replaced once the "
                                                      "new one is complete"});
          arguments.choice("--format", "FORMAT", command.format, format_names,
                           {.required = true, .help = "What to write: an SQLite database, trace-event JSON for "
                                                      "timeline viewers, or folded stacks for flame graphs"});
          add_query_filters(arguments, command.filters);
          add_time_window(arguments, command.window);
        },
    .run = run_profile_export,
    .writes_document = [](const ProfileExport& command) { return is_standard_output(command.output); },
};

}  // namespace tarn_stack
