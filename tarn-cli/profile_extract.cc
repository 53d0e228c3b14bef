// profile-extract: turns the raw output of a run into a profile report
// file, by the package's profiling plan (tarn_package's extraction). A file
// that cannot be opened, read or written is the bare operating-system
// error; the package reader's and the extraction's PackageError pass up
// unchanged. An output that is one of the inputs is refused first.
#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"

namespace tarn_stack {
namespace {

HandlerResult run_profile_extract(ProfileExtract command) {
  const Path inputs[] = {command.package, command.device_output};
  if (auto refused = refuse_output_over_input(command.output, inputs); !refused) return std::unexpected(refused.error());
  auto application = read_application(command.package);
  if (!application) return std::unexpected(application.error());

  auto device_output = read_whole_file(command.device_output);
  if (!device_output) return std::unexpected(device_output.error());

  auto report = application->profile_report(*device_output, command.clock_hz);
  if (!report) return std::unexpected(tarn_support::as_error(report.error()));

  if (auto written = write_profile_report(command.output, *report); !written) return std::unexpected(written.error());

  print_line(fmt::format("package={} deviceOutputBytes={} tiles={} profile={}", display_path(command.package),
                         device_output->size(), report->tiles.size(), display_path(command.output)));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileExtract> ProfileExtract::definition = {
    .name = "profile-extract",
    .summary = "Turn the runtime output of a run into a profile report",
    .examples = "tarn-cli profile-extract demo.tarn runtime.out -o demo.tpr\n"
                "tarn-cli profile-extract demo.tarn runtime.out -o demo.tpr --clock-hz 1000000000",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileExtract& command) {
          arguments.positional("package", "PACKAGE", command.package, "Application package the run was loaded from");
          arguments.positional("device_output", "DEVICE_OUTPUT", command.device_output,
                               "Raw profile output of the run, as collected from the device");
          arguments.option("-o,--output", "OUTPUT", command.output,
                           {.required = true, .help = "Profile report file to write"});
          arguments.option("--clock-hz", "CLOCK_HZ", command.clock_hz,
                           {.default_text = "1500000000",
                            .help = "Device clock rate in hertz, stored in the report to turn cycles into time"});
        },
    .run = run_profile_extract,
};

}  // namespace tarn_stack
