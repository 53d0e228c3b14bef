// Writes seeds of the runtime_output fuzz target into the directory named
// on the command line: inputs that read back (runtime_output_layout.h) as a
// chosen layout followed by a chosen runtime output. Two reports that read
// (two profiled tiles behind another binding; counters that wrap), a plan
// without steps, and three refusals (no cycle profile binding, a slice of
// the wrong size, an offset near 2^64).
//
// FuzzedDataProvider takes each number from the end of the input, most
// significant byte first and as many bytes as its range needs; booleans
// take one byte. So the numbers are written in the order layout() asks for
// them, reversed, after the output bytes. Every seed is read back through
// layout() and the extraction before it is written: one that does not
// read as meant fails the fuzz build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime_output_layout.h"
#include "seed_writer.h"
#include "tarn_package.h"

namespace {

using namespace tarn_package;

class LayoutInput {
 public:
  // `value` as ConsumeIntegralInRange(min, max) reads it.
  void number(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
    const std::uint64_t range = max - min, offset = value - min;
    int bytes = 0;
    while (bytes < 8 && (range >> (8 * bytes)) != 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) numbers_.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  void boolean(bool value) { number(value ? 1 : 0, 0, 255); }
  // As tarn_fuzz::extent reads it.
  void extent(std::uint64_t value) {
    const bool from_top = value > 256;
    number(from_top ? ~std::uint64_t{0} - value : value, 0, 256);
    boolean(from_top);
  }

  // The input for the outputs and plans of `app` (named and placed as
  // layout() makes them) and then `output`.
  std::vector<std::uint8_t> input(const Application& app, const std::vector<std::uint8_t>& output) {
    numbers_.clear();
    number(app.outputs.size(), 0, 4);
    for (const Binding& binding : app.outputs) {
      boolean(binding.name == "profile.cycles");
      number(binding.slices.size(), 0, 4);
      for (const RegionSlice& slice : binding.slices) {
        number(slice.tile, 0, 3);
        extent(slice.file_offset);
        extent(slice.size);
      }
    }
    number(app.profile_tiles.size(), 0, 4);
    for (const TileProfilePlan& plan : app.profile_tiles) {
      number(plan.physical_tile, 0, 3);
      number(plan.steps.size(), 0, 8);
    }
    std::vector<std::uint8_t> bytes = output;
    bytes.insert(bytes.end(), numbers_.rbegin(), numbers_.rend());
    return bytes;
  }

 private:
  std::vector<std::uint8_t> numbers_;  // in the order layout() takes them
};

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  for (RegionSlice& slice : slices) slice.tile_address = 0x4c000;
  return Binding{.name = std::move(name), .slices = std::move(slices)};
}

TileProfilePlan plan(std::uint32_t tile, std::uint32_t steps) {
  TileProfilePlan made{.physical_tile = tile};
  for (std::uint32_t s = 0; s < steps; ++s) made.steps.push_back(ProfileStep{.local_index = s});
  return made;
}

void put_counters(std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint32_t> counters) {
  for (std::uint32_t value : counters)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Seed {
  const char* name;
  Application app;
  std::vector<std::uint8_t> output;
  bool reads;  // whether the extraction returns a report
};

std::vector<Seed> seeds() {
  std::vector<Seed> made;
  {
    // 16 bytes of another binding, then tile 2's 3 counters and tile 0's 2.
    Application app;
    app.outputs = {binding("other", {{.tile = 1, .file_offset = 0, .size = 16}}),
                   binding("profile.cycles", {{.tile = 2, .file_offset = 0, .size = 12},
                                              {.tile = 0, .file_offset = 12, .size = 8}})};
    app.profile_tiles = {plan(2, 2), plan(0, 1)};
    std::vector<std::uint8_t> output(16, 0x5a);
    put_counters(output, {1000, 1320, 1400, 2000, 2064});
    made.push_back({"two_tiles", app, output, true});
  }
  {
    Application app;
    app.outputs = {binding("profile.cycles", {{.tile = 3, .file_offset = 0, .size = 16}})};
    app.profile_tiles = {plan(3, 3)};
    std::vector<std::uint8_t> output;
    put_counters(output, {0xFFFFFF00, 0xFFFFFFF0, 0x10, 0x200});
    made.push_back({"wrapping_counters", app, output, true});
  }
  {
    Application app;
    app.outputs = {binding("profile.cycles", {{.tile = 1, .file_offset = 0, .size = 4}})};
    app.profile_tiles = {plan(1, 0)};
    std::vector<std::uint8_t> output;
    put_counters(output, {7});
    made.push_back({"no_steps", app, output, true});
  }
  {
    Application app;
    app.outputs = {binding("other", {{.tile = 0, .file_offset = 0, .size = 8}})};
    app.profile_tiles = {plan(0, 1)};
    made.push_back({"no_profile_binding", app, std::vector<std::uint8_t>(8, 1), false});
  }
  {
    Application app;
    app.outputs = {binding("profile.cycles", {{.tile = 0, .file_offset = 0, .size = 12}})};
    app.profile_tiles = {plan(0, 1)};
    made.push_back({"wrong_slice_size", app, std::vector<std::uint8_t>(12, 2), false});
  }
  {
    Application app;
    app.outputs = {binding("other", {{.tile = 0, .file_offset = 16, .size = 8}}),
                   binding("profile.cycles", {{.tile = 0, .file_offset = ~std::uint64_t{0} - 8, .size = 8}})};
    app.profile_tiles = {plan(0, 1)};
    made.push_back({"offset_near_the_top", app, std::vector<std::uint8_t>(32, 3), false});
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  LayoutInput writer;
  for (const Seed& seed : seeds()) {
    const std::vector<std::uint8_t> bytes = writer.input(seed.app, seed.output);
    FuzzedDataProvider provider(bytes.data(), bytes.size());
    const Application read = tarn_fuzz::layout(provider);
    const std::vector<std::uint8_t> output = provider.ConsumeRemainingBytes<std::uint8_t>();
    const bool reads = read.profile_report(output, 1500000000).has_value();
    if (read.outputs != seed.app.outputs || read.profile_tiles != seed.app.profile_tiles || output != seed.output ||
        reads != seed.reads) {
      std::fprintf(stderr, "%s: seed %s does not read back as written\n", argv[0], seed.name);
      return 1;
    }
    tarn_fuzz::save_seed(dir / seed.name, bytes);
  }
  return 0;
}
