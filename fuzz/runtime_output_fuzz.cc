// Application::profile_report, the reader of a run's output file, on
// arbitrary layouts and bytes: the fuzzer's input first chooses the output
// bindings (slice offsets and sizes, including ones near 2^64) and the
// profiling plans, and the rest is the runtime output. The reader must fail
// cleanly or return one sample per planned step.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_package.h"

namespace {

using namespace tarn_package;

// Mostly small values, sometimes values near the top of the range, where
// offset arithmetic overflows.
std::uint64_t extent(FuzzedDataProvider& input) {
  std::uint64_t value = input.ConsumeIntegralInRange<std::uint64_t>(0, 256);
  return input.ConsumeBool() ? ~std::uint64_t{0} - value : value;
}

Application layout(FuzzedDataProvider& input) {
  Application app;
  std::size_t bindings = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t b = 0; b < bindings; ++b) {
    Binding binding;
    binding.name = input.ConsumeBool() ? "profile.cycles" : "other";
    std::size_t slices = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t s = 0; s < slices; ++s) {
      std::uint32_t tile = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
      std::uint64_t offset = extent(input);
      binding.slices.push_back(RegionSlice{tile, 0x4c000, offset, extent(input)});
    }
    app.outputs.push_back(std::move(binding));
  }
  std::size_t plans = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t p = 0; p < plans; ++p) {
    TileProfilePlan plan;
    plan.physical_tile = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    std::size_t steps = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t s = 0; s < steps; ++s) plan.steps.push_back(ProfileStep{.local_index = static_cast<std::uint32_t>(s)});
    app.profile_tiles.push_back(std::move(plan));
  }
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Application app = layout(input);
  std::vector<std::uint8_t> output = input.ConsumeRemainingBytes<std::uint8_t>();
  auto report = app.profile_report(output, 1500000000);
  if (report) {
    if (report->tiles.size() != app.profile_tiles.size()) std::abort();
    for (std::size_t i = 0; i < report->tiles.size(); ++i)
      if (report->tiles[i].samples.size() != app.profile_tiles[i].steps.size()) std::abort();
  }
  return 0;
}
