// The output bindings and profiling plans that the runtime_output fuzz
// target reads from the end of its input (FuzzedDataProvider takes numbers
// from the end and leaves the front as the runtime output). Shared with
// runtime_output_seeds, which writes inputs that read back as layouts it
// chose.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "tarn_package.h"

namespace tarn_fuzz {

// Mostly small values, sometimes values near the top of the range, where
// offset arithmetic overflows: a number of 0..256, then whether it counts
// down from 2^64 - 1.
inline std::uint64_t extent(FuzzedDataProvider& input) {
  std::uint64_t value = input.ConsumeIntegralInRange<std::uint64_t>(0, 256);
  return input.ConsumeBool() ? ~std::uint64_t{0} - value : value;
}

// Up to 4 output bindings ("profile.cycles" or "other") of up to 4 slices
// on tiles 0..3, then up to 4 plans for tiles 0..3 of up to 8 steps.
inline tarn_package::Application layout(FuzzedDataProvider& input) {
  using namespace tarn_package;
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

}  // namespace tarn_fuzz
