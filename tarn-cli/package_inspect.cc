// package-inspect: a plain-text summary of an application package.
//
// The package is read (and so validated) whole before anything is printed;
// then come one summary line, optionally one line per binding (inputs,
// outputs, weights, in package order) and optionally the layout of one tile.
// A tile number matches `physical_tile`, not a position, and a missing tile
// fails only after the other lines were printed.
#include <fmt/format.h>

#include <optional>

#include "handlers.h"
#include "tarn_package.h"

namespace tarn_stack {

namespace {

using tarn_support::hex;

void print_bindings(std::string_view kind, const std::vector<tarn_package::Binding>& bindings) {
  for (const auto& binding : bindings)
    print_line(fmt::format("binding kind={} name={} dtype={} shape={} slices={}", kind, tarn_support::quoted(binding.name),
                           binding.dtype, tarn_support::list_form(binding.shape), binding.slices.size()));
}

}  // namespace

HandlerResult inspect_package(const Path& path, bool bindings, std::optional<std::uint32_t> physical_tile) {
  auto file = tarn_package::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto application = tarn_package::Application::read(std::move(*file));
  if (!application) return std::unexpected(tarn_support::as_error(application.error()));
  const tarn_package::Application& app = *application;

  std::uint64_t stored_bytes = 0;
  for (const auto& tile : app.tiles)
    for (const auto& segment : tile.segments) stored_bytes += segment.data.size();
  print_line(fmt::format("producer={} tiles={} storedBytes={} inputs={} outputs={} weights={} entries={} calls={}",
                         app.compiler_version, app.tiles.size(), stored_bytes, app.inputs.size(), app.outputs.size(),
                         app.weights.size(), app.entry_points.size(), app.host_exchange.calls.size()));

  if (bindings) {
    print_bindings("input", app.inputs);
    print_bindings("output", app.outputs);
    print_bindings("weight", app.weights);
  }

  if (physical_tile) {
    const tarn_package::TileImage* found = nullptr;
    for (const auto& tile : app.tiles)
      if (tile.physical_tile == *physical_tile) {
        found = &tile;
        break;
      }
    if (!found) return std::unexpected(tarn_support::Error(fmt::format("package has no physical tile {}", *physical_tile)));
    print_line(fmt::format("tile={} entry=0x{} command=0x{} diagnostic=0x{} segments={}", found->physical_tile,
                           hex(found->entry_point), hex(found->command_address), hex(found->diagnostic_address),
                           found->segments.size()));
    for (const auto& segment : found->segments)
      print_line(fmt::format("segment address=0x{} memorySize={} dataBytes={} flags=0x{}", hex(segment.address),
                             segment.memory_size, segment.data.size(), hex(segment.flags)));
  }
  return {};
}

HandlerResult run_package_inspect(PackageInspect command) {
  return inspect_package(command.package, command.bindings, command.tile);
}

}  // namespace tarn_stack
