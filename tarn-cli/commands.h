// The command table: one record per command, in the order of the program's
// help listing. A record holds the command's parsed arguments, in the order
// the command declares them; its `definition` (name, summary, arguments with
// their defaults, handler) is in the handler file named beside it.
//
// Adding a command: write its record here and add it to `Command`, and put
// its definition and handler in a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "command_definition.h"
#include "query_options.h"
#include "time_window.h"
#include "value_parsers.h"

namespace tarn_stack {

struct KernelCompile {  // object_commands.cc
  Path source;
  std::optional<std::string> name;
  Path sdk;
  std::vector<std::string> flags;
  static const CommandDefinition<KernelCompile> definition;
};

struct ObjectInspect {  // object_commands.cc
  Path object;
  static const CommandDefinition<ObjectInspect> definition;
};

struct ObjectLink {  // object_commands.cc
  std::vector<Path> objects;
  Path output;
  std::uint32_t base{};
  std::string entry;
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
  static const CommandDefinition<ObjectLink> definition;
};

struct PackageInspect {  // package_inspect.cc
  Path package;
  bool bindings{};
  std::optional<std::uint32_t> tile;
  static const CommandDefinition<PackageInspect> definition;
};

struct ProfileInspect {  // profile_inspect.cc
  Path profile;
  static const CommandDefinition<ProfileInspect> definition;
};

struct ProfileExtract {  // profile_extract.cc
  Path package;
  Path device_output;
  Path output;
  std::uint64_t clock_hz{};
  static const CommandDefinition<ProfileExtract> definition;
};

struct ProfileRender {  // profile_render.cc
  Path profile;
  Path output;
  std::optional<Path> baseline;
  // The page shows only the samples these select (of both reports).
  tarn_profile::SampleFilter filters;
  TimeWindowOptions window;
  double threshold = 2.0;
  static const CommandDefinition<ProfileRender> definition;
};

struct ProfileCalibrate {  // profile_calibrate.cc
  std::vector<Path> profiles;
  Path output;
  std::string target;
  std::string build_id;
  static const CommandDefinition<ProfileCalibrate> definition;
};

// The grouping (group_by, sort_by) comes from the shared query options,
// the filters are the library's (query_options.h), --at-offset among them.
struct ProfileQuery : QueryGrouping {  // profile_query.cc
  Path profile;
  tarn_profile::SampleFilter filters;
  std::size_t samples{};
  std::size_t limit{};
  bool json{};
  TextFormat format{};
  static const CommandDefinition<ProfileQuery> definition;
};

struct ProfileExport {  // profile_export.cc
  Path profile;
  Path output;
  tarn_profile::ExportFormat format{};  // required on the command line
  tarn_profile::SampleFilter filters;
  TimeWindowOptions window;
  static const CommandDefinition<ProfileExport> definition;
};

// Compares two reports group by group. The filters and --group-by are the
// query's; --sort-by is optional, as the default order is by the change.
struct ProfileDiff {  // profile_diff.cc
  Path base;
  Path current;
  ProfileGroup group_by{};
  std::optional<ProfileSort> sort_by;
  tarn_profile::SampleFilter filters;
  double threshold{};
  bool fail_on_regression{};
  std::size_t limit{};
  bool json{};
  TextFormat format{};
  static const CommandDefinition<ProfileDiff> definition;
};

// Where each phase's time goes across the tiles; with --baseline, how each
// phase of both runs changed. The filters are the query's.
struct ProfilePhases {  // profile_phases.cc
  Path profile;
  std::optional<Path> baseline;
  tarn_profile::SampleFilter filters;
  tarn_profile::PhaseOrder sort_by{};
  std::size_t limit{};
  bool json{};
  static const CommandDefinition<ProfilePhases> definition;
};

struct DeviceProbe {  // device_probe.cc
  std::string device;
  static const CommandDefinition<DeviceProbe> definition;
};

// What load and host-run put on the device, as their first three
// positional arguments.
struct LoadInputs {
  Path package;
  Path bootloader;
  Path configuration;
};

struct Load : LoadInputs {  // runtime_commands.cc
  std::uint32_t final_mark{};
  std::string device;
  static const CommandDefinition<Load> definition;
};

struct HostRun : LoadInputs {  // runtime_commands.cc
  std::string device;
  std::vector<std::pair<std::string, Path>> input;
  std::vector<std::pair<std::string, Path>> output;
  std::vector<std::string> calls;
  static const CommandDefinition<HostRun> definition;
};

using Command = std::variant<KernelCompile, ObjectInspect, ObjectLink, PackageInspect, ProfileInspect,
                             ProfileExtract, ProfileRender, ProfileCalibrate, ProfileQuery, ProfileDiff,
                             ProfilePhases, ProfileExport, DeviceProbe, Load, HostRun>;

struct Arguments {
  Command command;
};

// Runs the handler of `command`. An allocation that fails anywhere in it
// (a hostile input can ask for more memory than there is) ends the command
// with an error report instead of an abort; unwinding releases what the
// handler held, the device included.
inline HandlerResult dispatch(Command command) {
  try {
    return std::visit(
        [](auto&& record) {
          using Record = std::decay_t<decltype(record)>;
          return Record::definition.run(std::move(record));
        },
        std::move(command));
  } catch (const std::bad_alloc&) {
    return std::unexpected(tarn_support::Error("out of memory: an allocation failed"));
  }
}

}  // namespace tarn_stack
