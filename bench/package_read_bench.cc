// Reader and writer throughput of the package subsystem on in-memory
// messages: Application::read_bytes on packages of growing tile counts,
// ProfileReport::read_bytes and ProfileReport::to_bytes on reports whose
// steps repeat across tiles.
#include <benchmark/benchmark.h>

#include "package_builder.h"

namespace {

using namespace tarn_package;

// Each tile carries one 64 KiB segment of a constant byte, so 16 tiles hold 1 MiB of data and 256
// tiles hold 16 MiB.
Application package_with_tiles(std::uint32_t tiles) {
  Application app = tarn_package_builder::minimal_application();
  app.tiles.clear();
  for (std::uint32_t t = 0; t < tiles; ++t)
    app.tiles.push_back(TileImage{t, tile_memory_start, 0, 0,
                                  {Segment{tile_memory_start, 64 * 1024, std::vector<std::uint8_t>(64 * 1024, 7), 0}}});
  return app;
}

// The steps are built once and shared: each tile's samples point at the same plan entries. 100
// tiles of 1000 steps therefore hold 100,000 samples but just 1000 step objects.
ProfileReport report_with_samples(std::uint32_t tiles, std::uint32_t steps) {
  std::vector<std::shared_ptr<const ProfileStep>> plan;
  for (std::uint32_t i = 0; i < steps; ++i) {
    // Kinds repeat every 4 steps, kernels every 5, and names change every 8, so strings recur
    // within the plan. Step 9 gets kind 1, "layer_1/op" and "kernel_4".
    ProfileStep step = tarn_package_builder::make_step(i, static_cast<ProfileStepKind>(i % 4),
                                                       "layer_" + std::to_string(i / 8) + "/op", "kernel_" + std::to_string(i % 5));
    step.metadata = {ProfileMetadata{"shape", "[64, 64]"}};
    // The plan holds pointers to const steps, so the metadata must be set before this point.
    plan.push_back(share_step(std::move(step)));
  }
  ProfileReport report{1500000000, {}};
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileProfile tile{t, {}};
    // Samples last 90 cycles and start 100 apart, leaving a gap of 10: step 2 runs from 200 to
    // 290.
    for (std::uint32_t i = 0; i < steps; ++i) tile.samples.push_back(CycleSample{plan[i], i * 100, i * 100 + 90});
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

void BM_ApplicationRead(benchmark::State& state) {
  auto bytes = tarn_package_builder::package_bytes(package_with_tiles(static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, inside the timed loop, so freeing it
    // counts as part of the read.
    auto app = Application::read_bytes(bytes);
    benchmark::DoNotOptimize(app);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ApplicationRead)->Arg(16)->Arg(256);

void BM_ProfileReportRead(benchmark::State& state) {
  auto bytes = *report_with_samples(static_cast<std::uint32_t>(state.range(0)), 1000).to_bytes();
  for (auto _ : state) {
    auto report = ProfileReport::read_bytes(bytes);
    benchmark::DoNotOptimize(report);
  }
  // An item is one sample. The 1000 must match the step count given to report_with_samples above,
  // or the reported rate is wrong.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 1000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProfileReportRead)->Arg(10)->Arg(100);

void BM_ProfileReportWrite(benchmark::State& state) {
  // The report is built before the loop, so the timing covers serialisation and freeing the bytes,
  // not making the samples.
  ProfileReport report = report_with_samples(static_cast<std::uint32_t>(state.range(0)), 1000);
  for (auto _ : state) {
    auto bytes = report.to_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 1000);
}
BENCHMARK(BM_ProfileReportWrite)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
