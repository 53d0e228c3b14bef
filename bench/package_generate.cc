// Writes the inputs of the package benchmarks:
//
//   tarn_package_generate package PATH [TILES] [SEGMENT_BYTES]
//       a package of TILES tiles (default 2048), each with one segment of
//       SEGMENT_BYTES bytes of data (default 600 KiB): about 1.2 GiB;
//   tarn_package_generate profile PATH [SAMPLES] [TILES]
//       a profile report of SAMPLES samples (default 10,000,000) spread over
//       TILES tiles (default 1472), whose steps repeat across tiles as a
//       compiler's plan does (same operation, kernel and metadata texts);
//   tarn_package_generate read-profile PATH
//       reads a report with ProfileReport::read and prints its sample and
//       distinct-step counts (for timing the reader alone).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "package_builder.h"
#include "pseudo_random.h"

namespace {

using namespace tarn_package;

int generate_package(const std::string& path, std::uint32_t tiles, std::uint32_t segment_bytes) {
  Application app = tarn_package_builder::minimal_application();
  app.compiler_version = "bench-generator";
  app.tiles.clear();
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, tile_memory_start, tile_memory_start + 0x100, tile_memory_start + 0x200, {}};
    Segment segment{tile_memory_start, segment_bytes, std::vector<std::uint8_t>(segment_bytes), 0x5};
    tarn_bench::fill_pseudo_random(std::span(segment.data.data(), segment.data.size()), state);
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  app.inputs.push_back(Binding{"input", "f32", {1024}, {RegionSlice{0, tile_memory_start, 0, 4096}}});
  app.outputs.push_back(Binding{"output", "f32", {1024}, {RegionSlice{1, tile_memory_start, 0, 4096}}});
  tarn_package_builder::write_package(path, app);
  return 0;
}

int generate_profile(const std::string& path, std::uint64_t samples, std::uint32_t tiles) {
  const std::uint64_t per_tile = (samples + tiles - 1) / tiles;
  static const char* const kernels[] = {"matmul_f16_tiled", "softmax_rows", "layernorm", "gelu_approx", "reduce_sum"};
  std::vector<std::shared_ptr<const ProfileStep>> plan;
  for (std::uint64_t i = 0; i < per_tile; ++i) {
    ProfileStep step;
    step.local_index = static_cast<std::uint32_t>(i);
    step.phase = static_cast<std::uint32_t>(i / 16);
    step.epoch = static_cast<std::uint32_t>(i / 256);
    step.kind = static_cast<ProfileStepKind>(i % 4);
    step.operation = "model/layer_" + std::to_string(i / 64) + "/block/op";
    step.kernel = kernels[i % 5];
    step.metadata = {ProfileMetadata{"shape", "[128, 128, 64]"}, ProfileMetadata{"dtype", "f16"}};
    if (step.kind == ProfileStepKind::Exchange)
      step.exchange_activities = {ProfileExchangeActivity{ProfileExchangeActivityKind::Send, 0, 40},
                                  ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 40, 90}};
    step.exchange_event_cycles = 12;
    plan.push_back(share_step(std::move(step)));
  }
  ProfileReport report;
  report.clock_hz = 1500000000;
  std::uint64_t left = samples;
  for (std::uint32_t t = 0; t < tiles && left > 0; ++t) {
    TileProfile tile{t, {}};
    std::uint32_t cycle = t * 7;
    for (std::uint64_t i = 0; i < per_tile && left > 0; ++i, --left) {
      std::uint32_t length = 100 + static_cast<std::uint32_t>((i * 37 + t) % 900);
      tile.samples.push_back(CycleSample{plan[i], cycle, cycle + length});
      cycle += length;
    }
    report.tiles.push_back(std::move(tile));
  }
  auto file = OwnedFile::create(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().text.c_str());
    return 1;
  }
  auto written = report.write(std::move(*file));
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}

int read_profile(const std::string& path) {
  auto file = OwnedFile::open(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().text.c_str());
    return 1;
  }
  auto report = ProfileReport::read(std::move(*file));
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return 1;
  }
  std::uint64_t samples = 0;
  std::unordered_set<const ProfileStep*> steps;
  for (const auto& tile : report->tiles) {
    samples += tile.samples.size();
    for (const auto& sample : tile.samples) steps.insert(sample.step.get());
  }
  std::printf("tiles=%zu samples=%llu distinctSteps=%zu\n", report->tiles.size(),
              static_cast<unsigned long long>(samples), steps.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s package PATH [TILES] [SEGMENT_BYTES] | profile PATH [SAMPLES] [TILES]\n", argv[0]);
    return 2;
  }
  std::string what = argv[1];
  auto number = [&](int index, unsigned long long fallback) {
    return argc > index ? std::strtoull(argv[index], nullptr, 10) : fallback;
  };
  if (what == "package")
    return generate_package(argv[2], static_cast<std::uint32_t>(number(3, 2048)),
                            static_cast<std::uint32_t>(number(4, 600 * 1024)));
  if (what == "profile")
    return generate_profile(argv[2], number(3, 10'000'000), static_cast<std::uint32_t>(number(4, 1472)));
  if (what == "read-profile") return read_profile(argv[2]);
  std::fprintf(stderr, "unknown kind %s\n", what.c_str());
  return 2;
}
