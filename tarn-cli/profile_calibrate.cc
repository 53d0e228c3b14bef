// profile-calibrate: collates several profile reports into the JSON
// estimator database of compute-kernel timings (tarn_profile's
// calibration). A report that cannot be opened is the bare operating-system
// error; one the reader rejects is named ("reading PATH") with the reader's
// error as its cause. An output that is one of the inputs is refused first.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

HandlerResult run_profile_calibrate(ProfileCalibrate command) {
  if (auto refused = refuse_output_over_input(command.output, command.profiles); !refused)
    return std::unexpected(refused.error());
  std::vector<tarn_package::ProfileReport> reports;
  reports.reserve(command.profiles.size());
  for (const Path& path : command.profiles) {
    auto file = tarn_support::OwnedFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto report = tarn_package::ProfileReport::read(std::move(*file));
    if (!report)
      return std::unexpected(
          tarn_support::with_context("reading " + display_path(path), reader_error(path, report.error())));
    reports.push_back(std::move(*report));
  }

  auto database = tarn_profile::calibrate_profiles(reports, std::move(command.target), std::move(command.build_id));
  if (!database) return std::unexpected(Error(database.error()));
  tarn_support::release_at_exit(std::move(reports));  // the database owns copies of everything it needs

  if (auto written = write_whole_file(command.output, tarn_profile::pretty_json(*database)); !written)
    return std::unexpected(written.error());

  print_line(fmt::format("profiles={} measurements={} output={}", command.profiles.size(),
                         database->measurements.size(), display_path(command.output)));
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfileCalibrate> ProfileCalibrate::definition = {
    .name = "profile-calibrate",
    .summary = "Collate profiled local work into a machine-readable estimator database",
    .examples = "tarn-cli profile-calibrate demo.tpr -o calibration.json --build-id demo-1\n"
                "tarn-cli profile-calibrate run1.tpr run2.tpr -o calibration.json --build-id 2024-06-01",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfileCalibrate& command) {
          arguments.positional("profiles", "PROFILES", command.profiles, "Profile reports to collate, in this order");
          arguments.option("-o,--output", "OUTPUT", command.output,
                           {.required = true, .help = "Estimator database (JSON) to write"});
          arguments.option("--target", "TARGET", command.target,
                           {.default_text = "tarn21", .help = "Target name the database is tagged with"});
          arguments.option("--build-id", "BUILD_ID", command.build_id,
                           {.required = true, .help = "Kernel/runtime build identity used to reject stale measurements"});
        },
    .run = run_profile_calibrate,
};

}  // namespace tarn_stack
