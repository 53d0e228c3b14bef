// Writes the seed corpora of the package fuzz targets with the package
// builder: package_seeds PACKAGE_DIR PROFILE_DIR.
#include <cstdio>
#include <filesystem>
#include <string>

#include "package_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE_DIR PROFILE_DIR\n", argv[0]);
    return 2;
  }
  namespace builder = tarn_package_builder;
  using namespace tarn_package;
  std::filesystem::path packages = argv[1], profiles = argv[2];
  std::filesystem::create_directories(packages);
  std::filesystem::create_directories(profiles);

  Application app = builder::minimal_application();
  builder::write_package(packages / "minimal", app);
  app.tiles.push_back(TileImage{7, 0x4d000, 0, 0, {Segment{0x4d000, 0x40, {1, 2, 3}, 1}, Segment{0x4c000, 0, {}, 0}}});
  app.inputs = {Binding{"x", "f32", {2, 2}, {RegionSlice{0, 0x4c010, 0, 16}}}};
  app.outputs = {Binding{"y", "u8", {}, {RegionSlice{7, 0x4d000, 0, 8}}},
                 Binding{"profile.cycles", "u32", {3}, {RegionSlice{7, 0x4d010, 0, 12}}}};
  app.host_exchange = HostExchange{1, 0, 4, {HostPage{0, 64}, HostPage{3, 4096}}, {3, 0},
                                    {HostCall{"step", 2, 1, {HostSlice{3, 0, 0, 16}}, {}, 2, {1}, {}}}};
  app.entry_points = {EntryPoint{"main", 2, 1}};
  app.device_config_writes = {DeviceConfigWrite{0x10, 5}};
  ProfileStep step = builder::make_step(0, ProfileStepKind::Compute, "mm", "k");
  step.metadata = {ProfileMetadata{"a", "b"}};
  step.exchange_activities = {ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 1, 2}};
  app.profile_tiles = {TileProfilePlan{7, {step, builder::make_step(1, ProfileStepKind::Idle)}}};
  app.debug_symbols = {DebugSymbol{"s", 1}};
  app.debug_regions = {DebugRegion{untied_debug_region_tile, 0, 4, "r"}};
  builder::write_package(packages / "rich", app);
  builder::write_package(packages / "short-calls", app, {.calls_without_invocations = true});
  builder::write_package(packages / "null-exchange", app, {.null_host_exchange = true});

  ProfileReport report{1500000000, {}};
  auto shared = share_step(step);
  report.tiles.push_back(TileProfile{7, {CycleSample{shared, 1, 9}, CycleSample{shared, 9, 4}}});
  report.tiles.push_back(TileProfile{2, {CycleSample{share_step(builder::make_step(0, ProfileStepKind::Exchange)), 0, 1}}});
  builder::write_profile(profiles / "report", report);
  builder::write_profile(profiles / "version-1", ProfileReport{}, {.schema_version = 1, .null_tiles = true});
  return 0;
}
