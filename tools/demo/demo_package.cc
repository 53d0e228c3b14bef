/*
 * Builds the demo's inputs in memory as byte strings or as a package structure, and leaves writing
 * them to the caller. The results depend on the arguments and on constants alone, which keeps
 * repeated runs comparable. The device object has to be linked first, because the linked image and
 * its entry address are what the application builder copies onto each tile. That builder then lays
 * out bindings, host pages and calls whose sizes and addresses must agree with one another, and
 * attaches a profiling plan per tile. The builders share constants but no mutable state.
 */
#include "demo_package.h"

#include <elf.h>

#include <fmt/format.h>

#include "elf_writer.h"
#include "package_builder.h"

namespace tarn_demo {
namespace {

using tarn_package::ProfileStepKind;

// Must equal the number of steps that tile_plan pushes, as nothing checks it. It sizes the cycle
// binding: 6 + 1 = 7 words of 4 bytes, so 28 bytes a tile.
constexpr std::uint32_t steps_per_tile = 6;
// Four f32 values, matching the second dimension of the "result" shape.
constexpr std::uint32_t result_bytes_per_tile = 16;
// The "stream" call splits this into two equal halves, so it has to stay even.
constexpr std::uint32_t staged_bytes = 256;

// Rounds up by integer division: 17 with unit 16 gives 32 / 16 * 16 = 32, while 16 stays 16 and 0
// stays 0. The unit must not be zero, and value + unit - 1 must fit in 32 bits.
std::uint32_t round_up(std::uint32_t value, std::uint32_t unit) { return (value + unit - 1) / unit * unit; }

// The epoch follows from the phase, two phases to an epoch: phases 0 and 1 fall in epoch 0, phases
// 2 and 3 in epoch 1.
tarn_package::ProfileStep step(std::uint32_t index, std::uint32_t phase, ProfileStepKind kind, std::string operation,
                               std::string kernel, std::vector<tarn_package::ProfileMetadata> metadata = {}) {
  tarn_package::ProfileStep result;
  result.local_index = index;
  result.phase = phase;
  result.epoch = phase / 2;
  result.operation = std::move(operation);
  result.kind = kind;
  result.kernel = std::move(kernel);
  result.metadata = std::move(metadata);
  return result;
}

// The plan of one tile: two layers of compute with an exchange, a
// synchronisation and an idle gap between them. Kernels carry the metadata
// the calibration database keys on.
std::vector<tarn_package::ProfileStep> tile_plan(std::uint32_t tile) {
  // Local indexes count up from 0 in push order, and phases never decrease; steps 1 and 2 share
  // phase 1, steps 3 and 4 share phase 2.
  std::vector<tarn_package::ProfileStep> steps;
  steps.push_back(step(0, 0, ProfileStepKind::Compute, "layer0/matmul", "matmul_f32",
                       {{"invocations", "4"}, {"shape", "64x64"}}));
  auto exchange = step(1, 1, ProfileStepKind::Exchange, "layer0/exchange", "");
  // The last receive value varies with the tile from 300 to 306, so tiles do not all look alike:
  // tile 0 gets 300, tile 6 gets 306 and tile 8 gets 301.
  exchange.exchange_activities = {{tarn_package::ProfileExchangeActivityKind::Send, 20, 180},
                                  {tarn_package::ProfileExchangeActivityKind::Receive, 60, 300 + tile % 7}};
  exchange.exchange_event_cycles = 3;
  steps.push_back(exchange);
  steps.push_back(step(2, 1, ProfileStepKind::Synchronization, "layer0/sync", ""));
  steps.push_back(step(3, 2, ProfileStepKind::Compute, "layer1/relu", "relu_f32", {{"invocations", "2"}}));
  steps.push_back(step(4, 2, ProfileStepKind::Idle, "layer1/wait", ""));
  steps.push_back(step(5, 3, ProfileStepKind::Compute, "layer1/softmax", "softmax_f32", {{"invocations", "1"}}));
  return steps;
}

}  // namespace

std::string device_object() {
  tarn_elf_testing::ObjectWriter writer;
  // main: four instruction words; word 1 holds the address of `table`.
  std::string code = tarn_elf_testing::le32(0x10000013) + tarn_elf_testing::le32(0) +
                     tarn_elf_testing::le32(0x00050073) + tarn_elf_testing::le32(0x00008067);
  // Sections come before symbols and symbols before relocations, because each later call needs the
  // index returned by an earlier one.
  std::uint32_t text = writer.add_text(".text", code, 16);
  std::uint32_t data = writer.add_data(".data", "TARN demo table\0", 8);
  // No relocation here refers to this section, so a linker that drops unreferenced sections can
  // leave it out.
  std::uint32_t unused = writer.add_text(".text.unused", std::string(32, '\x5a'), 4);
  writer.add_symbol({.name = "demo.c", .type = STT_FILE, .section = SHN_ABS});
  std::uint32_t main_symbol =
      writer.add_symbol({.name = "main", .size = 16, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  std::uint32_t table = writer.add_symbol(
      {.name = "table", .size = 16, .type = STT_OBJECT, .section = static_cast<std::uint16_t>(data)});
  writer.add_symbol({.name = "unused", .type = STT_FUNC, .section = static_cast<std::uint16_t>(unused)});
  // Offset 4 is the second instruction word, left zero in the code above for the linker to fill.
  writer.add_relocations(text, {{.offset = 4, .type = 4, .symbol = table}});
  (void)main_symbol;
  return writer.build();
}

std::string bootloader_elf() {
  tarn_elf_testing::ObjectWriter writer;
  writer.file_type = ET_EXEC;
  writer.entry = 0x4C000;
  std::string code;
  // 250 words of 4 bytes make the 1000-byte segment. The low bits hold the word's index, the last
  // being 0xB00700F9, so a lost or misplaced word can be seen in a dump.
  for (std::uint32_t word = 0; word < 250; ++word) code += tarn_elf_testing::le32(0xB0070000 | word);
  writer.add_segment({.address = 0x4C000, .data = code});
  return writer.build();
}

std::string configuration_image() {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = {
      {0x10000, 0x1}, {0x10004, 0xCAFE}, {0x302C, 0x5}, {0x10008, 0x40}};
  // The count comes from the list, so adding a pair keeps the header right. Four pairs give 8 + 4
  // + 4 * 8 = 44 bytes.
  std::string image = "TARNCFG1" + tarn_elf_testing::le32(static_cast<std::uint32_t>(writes.size()));
  for (auto [offset, value] : writes) image += tarn_elf_testing::le32(offset) + tarn_elf_testing::le32(value);
  return image;
}

std::string input_bytes(std::size_t size, std::uint8_t seed) {
  std::string bytes(size, '\0');
  // Since 7 is odd, 256 consecutive bytes hold each byte value once; the seed shifts the pattern.
  // With seed 1 it starts 1, 8, 15.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

tarn_package::Application demo_application(const std::vector<std::uint8_t>& image, std::uint32_t entry,
                                           std::uint32_t tile_count) {
  tarn_package::Application app;
  app.compiler_version = "demo-compiler 1.0";
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    tarn_package::TileImage tile_image;
    tile_image.physical_tile = tile;
    tile_image.entry_point = entry;
    tile_image.command_address = 0x60000;
    tile_image.diagnostic_address = 0x60100;
    // The memory size is padded to a multiple of 16 while the data keeps its length: a 70-byte
    // image occupies 80 bytes.
    tile_image.segments.push_back({.address = tile_image_address,
                                   .memory_size = round_up(static_cast<std::uint32_t>(image.size()), 16),
                                   .data = image});
    // The tile's working area, zero-filled by the loader.
    tile_image.segments.push_back({.address = 0x60000, .memory_size = 0x1000});
    app.tiles.push_back(std::move(tile_image));
  }

  // Bindings: an input and a result spread over every tile, the weights,
  // and the cycle counters of the profiling plan.
  tarn_package::Binding input{.name = "input", .dtype = "f32", .shape = {tile_count, 4}};
  tarn_package::Binding result{.name = "result", .dtype = "f32", .shape = {tile_count, 4}};
  tarn_package::Binding weights{.name = "weights", .dtype = "f16", .shape = {tile_count, 8}};
  tarn_package::Binding cycles{.name = "profile.cycles", .dtype = "u32", .shape = {tile_count, steps_per_tile + 1}};
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    // Slices lie back to back in the file, 16 bytes a tile, so tile 3 starts at 48. The tile
    // addresses of the four bindings are 0x100 apart inside the working area, which leaves room
    // for the largest slice, 28 bytes.
    input.slices.push_back({.tile = tile, .tile_address = 0x60200, .file_offset = tile * 16ull, .size = 16});
    result.slices.push_back(
        {.tile = tile, .tile_address = 0x60300, .file_offset = tile * 16ull, .size = result_bytes_per_tile});
    weights.slices.push_back({.tile = tile, .tile_address = 0x60400, .file_offset = tile * 16ull, .size = 16});
    cycles.slices.push_back({.tile = tile,
                             .tile_address = 0x60500,
                             .file_offset = tile * (steps_per_tile + 1) * 4ull,
                             .size = (steps_per_tile + 1) * 4});
  }
  app.inputs.push_back(std::move(input));
  // Taken before the two bindings are moved away below. Their slices cover 16 + 28 = 44 bytes a
  // tile.
  std::uint64_t runtime_output = tarn_package::binding_size(result) + tarn_package::binding_size(cycles);
  app.outputs.push_back(std::move(result));
  app.outputs.push_back(std::move(cycles));
  app.weights.push_back(std::move(weights));

  // Host exchange: page 0 carries the command word, page 1 the staged and
  // streamed data, page 2 the runtime output.
  auto& exchange = app.host_exchange;
  exchange.startup_mark = 1;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  // Page 2 grows with the tile count in steps of 4096 bytes: 100 tiles need 4400 bytes and get
  // 8192.
  exchange.pages = {{0, 4096}, {1, 8192}, {2, round_up(static_cast<std::uint32_t>(runtime_output), 4096)}};
  exchange.attach_order = {0, 1, 2};

  tarn_package::HostCall staged{.name = "step", .command = 0x11, .phases = 2};
  staged.inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = staged_bytes}};
  // The output starts at the second half of the 8192-byte page, so it does not overwrite the input
  // at offset 0.
  staged.outputs = {{.page = 1, .page_offset = 4096, .file_offset = 0, .size = staged_bytes}};
  staged.input_batch_ends = {1};
  staged.output_batch_ends = {1};
  exchange.calls.push_back(staged);

  tarn_package::HostCall streaming{.name = "stream", .command = 0x12, .phases = 7};
  streaming.inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = staged_bytes / 2},
                      {.page = 1, .page_offset = staged_bytes / 2, .file_offset = staged_bytes / 2,
                       .size = staged_bytes / 2}};
  streaming.outputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = staged_bytes}};
  // Batch ends are running counts of transfers: {1, 2} puts one input transfer in each of two
  // batches.
  streaming.input_batch_ends = {1, 2};
  streaming.output_batch_ends = {1};
  exchange.calls.push_back(streaming);

  tarn_package::HostCall collect{.name = "collect", .command = 0x13, .phases = 1};
  // Uses the same total that sized page 2, so the transfer fits the page.
  collect.outputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = runtime_output}};
  collect.output_batch_ends = {1};
  exchange.calls.push_back(collect);

  // Carries the same command value as the "step" call; change the two together.
  app.entry_points.push_back({.name = "main", .command = 0x11, .external_syncs = 1});
  app.device_config_writes = {{0x10100, 0x3}, {0x10104, 0x1F}};
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) app.profile_tiles.push_back({tile, tile_plan(tile)});
  app.debug_symbols.push_back({"main", entry});
  // Covers the same range as the zero-filled working segment of the tiles, so a change to that
  // segment belongs here too.
  app.debug_regions.push_back({tarn_package::untied_debug_region_tile, 0x60000, 0x1000, "work"});
  return app;
}

}  // namespace tarn_demo
