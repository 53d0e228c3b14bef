// The large reports of the benchmarks.
//
// The first imitates a model compiled onto many tiles: every tile runs the same
// program of layers (synchronise, exchange, a run of compute kernels), with
// four tile classes that differ in their kernel variants and shapes, so
// equal steps repeat across tiles the way real plans do. Texts are long
// hierarchical operation names, kernel names and shape/dtype metadata;
// exchange steps carry scheduled event cycles and send/receive intervals.
// Cycle counters start at slightly different values just below the wrap, and
// durations jitter from sample to sample. The second, the simple one, has
// every tile repeat one short plan, as a profile of few distinct steps.
#include "large_report.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarn_profile_fixtures {

namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileExchangeActivityKind;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

struct Kernel {
  const char* name;
  const char* operation;
  std::uint32_t cycles;
};

constexpr Kernel kernel_table[] = {
    {"MatMulPartialsF16_4x64", "attention/qk_matmul/partials", 2400},
    {"MatMulPartialsF16_8x32", "attention/av_matmul/partials", 1900},
    {"ReduceAddF32Rows", "attention/qk_matmul/reduce", 700},
    {"SoftmaxStableF16", "attention/softmax", 1100},
    {"LayerNormF16Gamma", "post_attention/layer_norm", 900},
    {"GeluTanhApproxF16", "mlp/activation/gelu", 650},
    {"MatMulPartialsF16_16x16", "mlp/fc1/partials", 3100},
    {"CastF32ToF16Vec", "mlp/fc2/cast_output", 300},
};

// The steps of one tile class, built once and shared by every tile of the class.
std::vector<std::shared_ptr<const ProfileStep>> make_plan(std::size_t steps, int tile_class) {
  std::vector<std::shared_ptr<const ProfileStep>> plan;
  plan.reserve(steps);
  std::uint32_t phase = 0;
  std::size_t position = 0;
  for (int layer = 0; plan.size() < steps; ++layer) {
    const std::uint32_t epoch = static_cast<std::uint32_t>(layer / 24);
    const std::string prefix = fmt::format("encoder/layer_{:02}", layer % 24);
    auto add = [&](ProfileStep step) {
      if (plan.size() >= steps) return;
      step.local_index = static_cast<std::uint32_t>(position++);
      step.epoch = epoch;
      plan.push_back(tarn_package::share_step(std::move(step)));
    };
    ProfileStep sync;
    sync.kind = ProfileStepKind::Synchronization;
    sync.phase = ++phase;
    sync.operation = prefix + "/internal_sync";
    add(sync);

    ProfileStep exchange;
    exchange.kind = ProfileStepKind::Exchange;
    exchange.phase = ++phase;
    exchange.operation = prefix + "/exchange/gather_activations";
    exchange.exchange_event_cycles = 800 + 40 * static_cast<std::uint32_t>(tile_class);
    exchange.exchange_activities = {{ProfileExchangeActivityKind::Send, 0, 220},
                                    {ProfileExchangeActivityKind::Receive, 100, 540},
                                    {ProfileExchangeActivityKind::Receive, 560, 700}};
    exchange.metadata = {{"bytes", fmt::format("{}", 4096 << tile_class)}};
    add(exchange);

    for (int i = 0; i < 8; ++i) {
      const Kernel& kernel = kernel_table[(i + layer) % 8];
      ProfileStep compute;
      compute.kind = ProfileStepKind::Compute;
      compute.phase = phase;
      compute.operation = fmt::format("{}/{}/{}", prefix, kernel.operation, i);
      compute.kernel = kernel.name;
      compute.metadata = {{"shape", fmt::format("[{},{}]", 64 << (tile_class % 2), 128 >> (tile_class / 2))},
                          {"dtype", tile_class == 3 ? "float32" : "float16"},
                          {"invocations", fmt::format("{}", 1 + i % 4)},
                          {"reason", "scheduled by the planner"}};
      add(compute);
    }
    if (layer % 3 == 2) {
      ProfileStep idle;
      idle.kind = ProfileStepKind::Idle;
      idle.phase = phase;
      idle.operation = prefix + "/wait_for_host";
      add(idle);
    }
  }
  return plan;
}

std::uint32_t base_cycles(const ProfileStep& step) {
  switch (step.kind) {
    case ProfileStepKind::Synchronization: return 150;
    case ProfileStepKind::Exchange: return step.exchange_event_cycles + 60;
    case ProfileStepKind::Idle: return 4000;
    case ProfileStepKind::Compute:
      for (const Kernel& kernel : kernel_table)
        if (step.kernel == kernel.name) return kernel.cycles;
  }
  return 500;
}

}  // namespace

tarn_package::ProfileReport large_report(std::size_t samples, std::size_t tiles, std::uint32_t slower_percent) {
  const std::size_t per_tile = samples / tiles;
  const std::size_t extra = samples % tiles;
  std::map<std::pair<int, std::size_t>, std::vector<std::shared_ptr<const ProfileStep>>> plans;

  tarn_package::ProfileReport report;
  report.clock_hz = 1'850'000'000;
  report.tiles.reserve(tiles);
  std::mt19937 random(2026);
  for (std::size_t t = 0; t < tiles; ++t) {
    const int tile_class = static_cast<int>(t % 4);
    const std::size_t count = per_tile + (t < extra ? 1 : 0);
    auto& plan = plans[{tile_class, count}];
    if (plan.empty()) plan = make_plan(count, tile_class);

    tarn_package::TileProfile tile;
    tile.physical_tile = static_cast<std::uint32_t>(t < 736 ? t : t + 64);  // two halves of the chip
    tile.samples.reserve(count);
    // Counters started a few thousand cycles apart, close enough to the top
    // of the counter that every tile wraps early in the run.
    std::uint32_t cycle = 0xFFF00000u + static_cast<std::uint32_t>(random() % 5000);
    for (const auto& step : plan) {
      const std::uint32_t base = base_cycles(*step);
      std::uint32_t length = base - base / 8 + static_cast<std::uint32_t>(random() % (base / 4 + 1));
      if (step->kernel == kernel_table[0].name) length += length * slower_percent / 100;
      tile.samples.push_back(CycleSample{step, cycle, cycle + length});
      cycle += length;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

tarn_package::ProfileReport simple_report(std::size_t samples, std::size_t tiles) {
  constexpr std::size_t plan_length = 48;
  std::vector<std::shared_ptr<const ProfileStep>> plan;
  for (std::size_t i = 0; i < plan_length; ++i) {
    ProfileStep step;
    step.local_index = static_cast<std::uint32_t>(i);
    step.phase = static_cast<std::uint32_t>(i / 3);
    const std::string layer = fmt::format("layer{}", step.phase);
    switch (i % 3) {
      case 0:
        step.kind = ProfileStepKind::Compute;
        step.operation = layer + "/op";
        step.kernel = fmt::format("kernel{}", i % 7);
        step.metadata = {{"shape", fmt::format("{}x64", 64 << (i % 4))}, {"dtype", i % 2 ? "f16" : "f32"}};
        break;
      case 1:
        step.kind = ProfileStepKind::Exchange;
        step.operation = layer + "/exchange";
        step.exchange_event_cycles = 900;
        step.exchange_activities = {{ProfileExchangeActivityKind::Send, 0, 300},
                                    {ProfileExchangeActivityKind::Receive, 350, 800}};
        break;
      default:
        step.kind = ProfileStepKind::Synchronization;
        step.operation = "sync";
    }
    plan.push_back(tarn_package::share_step(std::move(step)));
  }

  tarn_package::ProfileReport report;
  report.clock_hz = 1'500'000'000;
  report.tiles.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    tarn_package::TileProfile tile;
    tile.physical_tile = static_cast<std::uint32_t>(t);
    const std::size_t count = samples / tiles + (t < samples % tiles ? 1 : 0);
    tile.samples.reserve(count);
    std::uint32_t cycle = 1000 + static_cast<std::uint32_t>((t * 37) % 200);
    for (std::size_t s = 0; s < count; ++s) {
      const std::uint32_t length = 600 + static_cast<std::uint32_t>((s * 131 + t * 17) % 900);
      tile.samples.push_back(CycleSample{plan[s % plan_length], cycle, cycle + length});
      cycle += length + 20;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace tarn_profile_fixtures
