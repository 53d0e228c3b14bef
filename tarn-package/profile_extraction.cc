// Application::profile_report: cycle counters of a run to a ProfileReport.
//
// The runtime output holds the host images of all output bindings back to
// back, each binding_size bytes long. The "profile.cycles" binding holds,
// per profiled tile, N + 1 little-endian u32 counter values for a plan of N
// steps; sample i spans values i and i + 1. Samples share the plan's steps:
// each planned step becomes one immutable shared object.
#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "application.h"
#include "profile_report.h"

namespace tarn_package {

namespace {

constexpr std::string_view cycle_profile_binding = "profile.cycles";

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

PackageResult<ProfileReport> Application::profile_report(std::span<const std::uint8_t> runtime_output,
                                                         std::uint64_t clock_hz) const {
  const Binding* profile_binding = nullptr;
  std::uint64_t base = 0;
  for (const auto& binding : outputs) {
    if (binding.name == cycle_profile_binding) {
      profile_binding = &binding;
      break;
    }
    std::uint64_t size = binding_size(binding);
    if (base > std::numeric_limits<std::uint64_t>::max() - size) return invalid("output binding size overflow");
    base += size;
  }
  if (!profile_binding) return invalid("application has no cycle profile binding");

  // The last slice for a tile wins.
  std::unordered_map<std::uint32_t, const RegionSlice*> slices;
  slices.reserve(profile_binding->slices.size());
  for (const auto& slice : profile_binding->slices) slices[slice.tile] = &slice;

  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(profile_tiles.size());
  std::vector<std::uint32_t> counters;
  for (const auto& plan : profile_tiles) {
    auto found = slices.find(plan.physical_tile);
    if (found == slices.end()) return invalid(fmt::format("cycle profile has no slice for tile {}", plan.physical_tile));
    const RegionSlice& slice = *found->second;
    std::uint64_t expected = (static_cast<std::uint64_t>(plan.steps.size()) + 1) * 4;
    if (slice.size != expected)
      return invalid(fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.physical_tile,
                                 slice.size, expected));
    if (base > std::numeric_limits<std::uint64_t>::max() - slice.file_offset)
      return invalid("profile output offset overflow");
    std::uint64_t start = base + slice.file_offset;
    if (start > std::numeric_limits<std::uint64_t>::max() - slice.size) return invalid("profile output range overflow");
    std::uint64_t end = start + slice.size;
    if (end > runtime_output.size()) return invalid("profile binding exceeds runtime output");

    counters.clear();
    counters.reserve(plan.steps.size() + 1);
    for (std::uint64_t at = start; at < end; at += 4) counters.push_back(little_endian_u32(runtime_output.data() + at));

    TileProfile tile;
    tile.physical_tile = plan.physical_tile;
    tile.samples.reserve(plan.steps.size());
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
      tile.samples.push_back(CycleSample{share_step(plan.steps[i]), counters[i], counters[i + 1]});
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace tarn_package
