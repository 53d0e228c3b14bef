// profile-render: reads a profile report and writes its viewer page.
#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "profile_html.h"

namespace tarn_stack {
namespace {

HandlerResult run_profile_render(ProfileRender command) {
  if (auto refused = refuse_output_over_input(command.output, std::span(&command.profile, 1)); !refused)
    return std::unexpected(refused.error());
  auto report = read_profile_report(command.profile);
  if (!report) return std::unexpected(report.error());
  auto html = render_profile_html(*report);
  if (!html) return std::unexpected(html.error());
  if (auto written = write_whole_file(command.output, *html); !written) return std::unexpected(written.error());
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
