// load and host-run: put an application on the device through the runtime,
// and (host-run) drive named host-exchange calls with files as their input
// and output.
//
// Files that cannot be read or written are reported with the bare
// operating-system error. Driver failures inside the runtime come as
// RuntimeError ("driver error: ..."), those of the host session as the
// DriverError itself.
#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "commands.h"
#include "device_option.h"
#include "device_run_checks.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_runtime.h"

namespace tarn_stack {
namespace {

// PACKAGE BOOTLOADER CONFIGURATION.
void add_load_inputs(ArgumentRegistry& arguments, LoadInputs& inputs) {
  arguments.positional("package", "PACKAGE", inputs.package, "Application package to load");
  arguments.positional("bootloader", "BOOTLOADER", inputs.bootloader, "Secondary bootloader ELF file");
  arguments.positional("configuration", "CONFIGURATION", inputs.configuration,
                       "Device configuration image, replayed before loading");
}

// Opens the runtime and loads the application: the steps load and host-run
// share, in their order.
std::expected<tarn_runtime::Runtime, tarn_support::Error> open_and_load(const tarn_package::ValidatedApplication& application,
                                                                         const LoadInputs& inputs,
                                                                         const std::string& device,
                                                                         std::uint32_t final_mark) {
  // The configuration is read before the device is opened, so an unreadable file fails without
  // touching the device. The bootloader is read only after a successful open.
  auto configuration = read_whole_file(inputs.configuration);
  if (!configuration) return std::unexpected(configuration.error());
  auto runtime = tarn_runtime::Runtime::open(device, *configuration);
  if (!runtime) return std::unexpected(tarn_support::as_error(runtime.error()));
  auto bootloader = read_whole_file(inputs.bootloader);
  if (!bootloader) return std::unexpected(bootloader.error());
  if (auto loaded = runtime->load(application, *bootloader, final_mark); !loaded)
    return std::unexpected(tarn_support::as_error(loaded.error()));
  // The explicit move is needed because the return type wraps a different error type: the runtime
  // is moved out of one expected into another.
  return std::move(*runtime);
}

// The package and the mark are both checked before open_and_load, so a bad argument is reported
// while the device is still untouched.
HandlerResult run_load(Load command) {
  auto application = read_validated_application(command.package);
  if (!application) return std::unexpected(application.error());
  if (auto ok = check_final_mark(command.final_mark); !ok) return ok;
  auto runtime = open_and_load(*application, command, command.device, command.final_mark);
  if (!runtime) return std::unexpected(runtime.error());
  print_line(fmt::format("tiles={} load=PASS", (*application)->tiles.size()));
  return {};
}

// Work is ordered so that refusals come first: output paths, then the package, then the calls
// against their files and the memory limit. Only after that is the device opened and loaded.
HandlerResult run_host_run(HostRun command) {
  // Collects every path named as an input, including those that a later --input for the same name
  // replaces, so that no output may overwrite any of them.
  std::vector<Path> read_paths = {command.package, command.bootloader, command.configuration};
  for (const auto& [name, path] : command.input) read_paths.push_back(path);
  for (const auto& [name, path] : command.output)
    if (auto refused = refuse_output_over_input(path, read_paths); !refused) return std::unexpected(refused.error());
  auto application = read_validated_application(command.package);
  if (!application) return std::unexpected(application.error());

  // A name given twice keeps its last path.
  std::unordered_map<std::string, Path> inputs, outputs;
  // With --input step=a --input step=b, the map ends up holding b, and a is never read.
  for (auto& [name, path] : command.input) inputs[name] = path;
  for (auto& [name, path] : command.output) outputs[name] = path;

  auto memory_limit = host_memory_limit();
  if (!memory_limit) return std::unexpected(memory_limit.error());
  if (auto ok = check_host_run(**application, command.calls, inputs, outputs, *memory_limit); !ok) return ok;

  // There is no --final-mark here; the mark that ends loading comes from the package's own
  // host-exchange data.
  auto runtime = open_and_load(*application, command, command.device, (*application)->host_exchange.startup_mark);
  if (!runtime) return std::unexpected(runtime.error());

  auto session = runtime->host_session(**application);
  if (!session) return std::unexpected(tarn_support::as_error(session.error()));
  // The session has to be started before the first invoke, and one session serves all the calls.
  if (auto started = session->start(); !started) return std::unexpected(tarn_support::as_error(started.error()));

  // Calls run in command-line order, and a name given twice runs twice, reading its input file
  // again each time. If a call fails, the loop stops there, but output files written by earlier
  // calls remain.
  for (const std::string& name : command.calls) {
    Bytes input;
    // A call without an --input entry is invoked with empty input, as "collect" is in the second
    // example below.
    if (auto it = inputs.find(name); it != inputs.end()) {
      auto read = read_whole_file(it->second);
      if (!read) return std::unexpected(read.error());
      input = std::move(*read);
    }
    auto output = session->invoke(name, input);
    if (!output) return std::unexpected(tarn_support::as_error(output.error()));
    // An empty result writes nothing, so a path given with --output for such a call is not created
    // or changed by it.
    if (output->empty()) continue;
    auto it = outputs.find(name);
    // By this point the call has already run on the device; its output is dropped and the
    // remaining calls are not made.
    if (it == outputs.end()) return std::unexpected(output_without_path(name));
    if (auto written = write_whole_file(it->second, *output); !written) return std::unexpected(written.error());
  }
  // Counts invocations rather than distinct names: "step step" gives calls=2.
  print_line(fmt::format("calls={} hostRun=PASS", command.calls.size()));
  return {};
}

}  // namespace

// constinit requires constant initialisation, so the definition is ready before any dynamic
// initialiser in the program runs. Anything added here must be usable in a constant expression.
constinit const CommandDefinition<Load> Load::definition = {
    .name = "load",
    .summary = "Load every tile of a package onto the device through the secondary bootloader",
    .examples = "tarn-cli load demo.tarn bootloader.elf device.cfg\n"
                "tarn-cli load demo.tarn bootloader.elf device.cfg --final-mark 3 --device /dev/tarn1",
    .add_arguments =
        [](ArgumentRegistry& arguments, Load& command) {
          add_load_inputs(arguments, command);
          // run_load passes this value through check_final_mark before opening the device, then
          // hands it unchanged to the runtime, 0 included.
          arguments.option("--final-mark", "FINAL_MARK", command.final_mark,
                           {.default_text = "0",
                            .help = "Mark that completes the initial synchronisation; 0 for the number of batches"});
          add_device_option(arguments, command.device);
        },
    .run = run_load,
};

constinit const CommandDefinition<HostRun> HostRun::definition = {
    .name = "host-run",
    .summary = "Load a package, then run named host-exchange calls with input and output files",
    .examples =
        "tarn-cli host-run demo.tarn bootloader.elf device.cfg --input step=step.in --output step=step.out step\n"
                "tarn-cli host-run demo.tarn bootloader.elf device.cfg --output collect=runtime.out collect",
    .add_arguments =
        [](ArgumentRegistry& arguments, HostRun& command) {
          add_load_inputs(arguments, command);
          add_device_option(arguments, command.device);
          // Pairs are kept in the order given, duplicates included; run_host_run reduces them to
          // one path per name.
          arguments.repeated("--input", "INPUT", command.input,
                             "File fed to the call NAME, NAME=PATH (repeatable)", parse_named_path);
          arguments.repeated("--output", "OUTPUT", command.output,
                             "File that receives the output of the call NAME, NAME=PATH (repeatable)",
                             parse_named_path);
          // Registered after the three load inputs, so the names that follow the configuration on
          // the command line become the calls.
          arguments.positional("calls", "CALLS", command.calls, "Names of the host-exchange calls to run, in order");
        },
    .run = run_host_run,
};

}  // namespace tarn_stack
