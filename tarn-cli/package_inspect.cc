// package-inspect: a plain-text summary of an application package.
//
// The package is read (and so validated) whole before anything is printed;
// then come one summary line, optionally one line per binding (inputs,
// outputs, weights, in package order) and optionally the layout of one tile.
// A tile number matches `physical_tile`, not a position, and a missing tile
// fails only after the other lines were printed. Text from the package is
// printed escaped (binding names quoted), so that a crafted package cannot
// forge lines or control the terminal.
//
// The report shows how many bytes each segment stores, never the bytes
// themselves, so the package is read as an outline: the same reading and
// validation as Application::read, without copying gigabytes of segment
// data into memory.
#include <fmt/format.h>

#include <optional>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_package.h"
#include "tarn_support.h"

namespace tarn_stack {

namespace {

using tarn_support::hex;

void print_bindings(std::string_view kind, const std::vector<tarn_package::Binding>& bindings) {
  for (const auto& binding : bindings)
    print_line(fmt::format("binding kind={} name={} dtype={} shape={} slices={}", kind, tarn_support::quoted(binding.name),
                           tarn_support::escaped(binding.dtype), tarn_support::list_form(binding.shape),
                           binding.slices.size()));
}

HandlerResult inspect_package(const Path& path, bool bindings, std::optional<std::uint32_t> physical_tile) {
  auto file = tarn_support::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto outline = tarn_package::Application::read_outline(std::move(*file));
  if (!outline) return std::unexpected(reader_error(path, outline.error()));
  const tarn_package::Application& app = outline->application;
  const auto& data_sizes = outline->data_sizes;

  std::uint64_t stored_bytes = 0;
  for (const auto& tile_sizes : data_sizes)
    for (std::uint64_t size : tile_sizes) stored_bytes += size;
  print_line(fmt::format("producer={} tiles={} storedBytes={} inputs={} outputs={} weights={} entries={} calls={}",
                         tarn_support::escaped(app.compiler_version), app.tiles.size(), stored_bytes, app.inputs.size(), app.outputs.size(),
                         app.weights.size(), app.entry_points.size(), app.host_exchange.calls.size()));

  if (bindings) {
    print_bindings("input", app.inputs);
    print_bindings("output", app.outputs);
    print_bindings("weight", app.weights);
  }

  if (physical_tile) {
    const tarn_package::TileImage* found = nullptr;
    std::size_t index = 0;
    for (; index < app.tiles.size(); ++index)
      if (app.tiles[index].physical_tile == *physical_tile) {
        found = &app.tiles[index];
        break;
      }
    if (!found) return std::unexpected(tarn_support::Error(fmt::format("package has no physical tile {}", *physical_tile)));
    print_line(fmt::format("tile={} entry=0x{} command=0x{} diagnostic=0x{} segments={}", found->physical_tile,
                           hex(found->entry_point), hex(found->command_address), hex(found->diagnostic_address),
                           found->segments.size()));
    for (std::size_t s = 0; s < found->segments.size(); ++s) {
      const auto& segment = found->segments[s];
      print_line(fmt::format("segment address=0x{} memorySize={} dataBytes={} flags=0x{}", hex(segment.address),
                             segment.memory_size, data_sizes[index][s], hex(segment.flags)));
    }
  }
  return {};
}

HandlerResult run_package_inspect(PackageInspect command) {
  return inspect_package(command.package, command.bindings, command.tile);
}

}  // namespace

constinit const CommandDefinition<PackageInspect> PackageInspect::definition = {
    .name = "package-inspect",
    .summary = "Print an application package's summary, its bindings and one tile's layout",
    .examples = "tarn-cli package-inspect demo.tarn\n"
                "tarn-cli package-inspect demo.tarn --bindings --tile 3",
    .add_arguments =
        [](ArgumentRegistry& arguments, PackageInspect& command) {
          arguments.positional("package", "PACKAGE", command.package, "Application package to inspect");
          arguments.flag("--bindings", command.bindings, "Also print one line per input, output and weight binding");
          arguments.option("--tile", "TILE", command.tile,
                           "Also print the image layout of this physical tile (decimal)");
        },
    .run = run_package_inspect,
};

}  // namespace tarn_stack
