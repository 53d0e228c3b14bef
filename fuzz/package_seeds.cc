// Writes a seed corpus of the package fuzz targets with the package
// builder: "package_seeds package DIR" writes packages (also the seeds of
// the host-exchange layout target), "package_seeds profile DIR" profile
// reports, "package_seeds both DIR" the two together.
#include <filesystem>

#include "package_builder.h"
#include "seed_writer.h"

namespace {

namespace builder = tarn_package_builder;
using namespace tarn_package;

// A compute step with metadata and an exchange activity.
ProfileStep rich_step() {
  ProfileStep step = builder::make_step(0, ProfileStepKind::Compute, "mm", "k");
  // These lists are filled in after make_step because the call carries neither. Packages use the
  // step in a profiling plan, reports in shared samples.
  step.metadata = {ProfileMetadata{"a", "b"}};
  step.exchange_activities = {ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 1, 2}};
  return step;
}

void write_packages(const std::filesystem::path& packages) {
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
  ProfileStep step = rich_step();
  app.profile_tiles = {TileProfilePlan{7, {step, builder::make_step(1, ProfileStepKind::Idle)}}};
  app.debug_symbols = {DebugSymbol{"s", 1}};
  app.debug_regions = {DebugRegion{untied_debug_region_tile, 0, 4, "r"}};
  builder::write_package(packages / "rich", app);
  builder::write_package(packages / "short-calls", app, {.calls_without_invocations = true});
  builder::write_package(packages / "null-exchange", app, {.null_host_exchange = true});

  // A host exchange with more to lay out: pages of odd sizes attached with
  // a repeat, a streaming call whose output reuses its input's bytes, and
  // a call whose slices end right at 4 GiB into its files.
  HostCall stream{.name = "stream", .command = 3, .phases = 7,
                  .inputs = {HostSlice{2, 0, 0, 8}, HostSlice{2, 8, 8, 8}}, .outputs = {HostSlice{2, 0, 0, 16}},
                  .input_batch_ends = {1, 2}, .output_batch_ends = {1}};
  HostCall far{.name = "far", .command = 4, .phases = 0, .inputs = {HostSlice{1, 0, 0xFFFFFFF0, 16}},
               .outputs = {HostSlice{9, 0, 0xFFFFFFFF, 1}}, .input_batch_ends = {1}, .output_batch_ends = {1}};
  app.host_exchange = HostExchange{.startup_mark = 2, .command_page = 1, .command_offset = 8,
                                   .pages = {HostPage{1, 100}, HostPage{2, 5000}, HostPage{9, 1}},
                                   .attach_order = {2, 1, 2}, .calls = {stream, far}};
  builder::write_package(packages / "exchange", app);
}

void write_profiles(const std::filesystem::path& profiles) {
  ProfileStep step = rich_step();
  ProfileReport report{1500000000, {}};
  // Both samples of tile 7 are given this one shared step, while tile 2 gets its own.
  auto shared = share_step(step);
  report.tiles.push_back(TileProfile{7, {CycleSample{shared, 1, 9}, CycleSample{shared, 9, 4}}});
  report.tiles.push_back(TileProfile{2, {CycleSample{share_step(builder::make_step(0, ProfileStepKind::Exchange)), 0, 1}}});
  builder::write_profile(profiles / "report", report);
  builder::write_profile(profiles / "version-1", ProfileReport{}, {.schema_version = 1, .null_tiles = true});
}

}  // namespace

int main(int argc, char** argv) {
  return tarn_fuzz::seed_writer_main(argc, argv,
                                     {{"package", write_packages},
                                      {"profile", write_profiles},
                                      {"both", [](const std::filesystem::path& dir) {
                                         write_packages(dir);
                                         write_profiles(dir);
                                       }}});
}
