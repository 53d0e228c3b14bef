// profile-render: reads a profile report and writes its viewer page.
#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "file_replacement.h"
#include "handler_files.h"
#include "profile_html.h"

namespace tarn_stack {
namespace {

HandlerResult run_profile_render(ProfileRender command) {
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());
  // The page is streamed into the replacement file as it is formatted and
  // put in place only when complete.
  auto output = tarn_support::FileReplacement::create(command.output);
  if (!output) return std::unexpected(tarn_support::os_error(output.error()));
  if (auto written = write_profile_html(*report, *output); !written) return std::unexpected(written.error());
  if (auto committed = output->commit(); !committed) return std::unexpected(tarn_support::os_error(committed.error()));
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
        },
    .run = run_profile_render,
};

}  // namespace tarn_stack
