// The log capture and the rich application of test_support.h. A helper of
// this library's tests, checked by the tests that use it; it has no test of
// its own.
#include "test_support.h"

#include <memory>

#include "package_builder.h"

namespace tarn_package::testing {

namespace {

// Turns each event into plain strings and appends it to a vector it does not own. The logger owns
// the sink, so that vector must outlive its installation.
class CaptureSink : public tarn_log::Sink {
 public:
  explicit CaptureSink(std::vector<LoggedEvent>& events) : events_(events) {}
  void write(const tarn_log::Event& event) override {
    // The message is copied and the fields are formatted at once, so a captured event does not
    // depend on the logger's event after this call.
    LoggedEvent logged{event.level, std::string(event.message), {}};
    for (const auto& field : event.fields) logged.fields.emplace_back(field.name, tarn_log::format_value(field));
    events_.push_back(std::move(logged));
  }

 private:
  std::vector<LoggedEvent>& events_;
};

}  // namespace

LogCapture::LogCapture() { tarn_log::install(std::make_unique<CaptureSink>(events), *tarn_log::Filter::parse("trace")); }

// The body runs before the members are destroyed, so the sink is gone before the vector it writes
// to. An earlier sink is not put back, so captures do not nest.
LogCapture::~LogCapture() { tarn_log::install(nullptr, tarn_log::Filter{}); }

// Copies in the order logged; levels and fields are left to `events`.
std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  for (const auto& event : events) result.push_back(event.message);
  return result;
}

// Adds to the minimal application values that are easy to lose or reorder: empty lists, repeats,
// non-ASCII text and the largest 32-bit number. Tests may depend on the exact values.
Application rich_application() {
  Application app = tarn_package_builder::minimal_application();
  app.compiler_version = "compiler 9.1 \xc3\xa9";
  TileImage second;
  second.physical_tile = 7;
  second.entry_point = 0x4d000;
  second.command_address = 0x4d100;
  second.diagnostic_address = 0x4d200;
  second.segments.push_back(Segment{0x4d000, 0x20, {1, 2, 3}, 0x5});
  second.segments.push_back(Segment{0x4c000, 0, {}, 0x6});
  app.tiles.push_back(second);
  // The slice length fits the shape: 2 times 3 elements of 4 bytes make 24.
  app.inputs.push_back(Binding{"x", "f32", {2, 3}, {RegionSlice{0, 0x4c010, 0, 24}}});
  app.outputs.push_back(Binding{"y", "i8", {}, {RegionSlice{7, 0x4d000, 8, 4}, RegionSlice{0, 0x4c020, 0, 8}}});
  app.outputs.push_back(Binding{"profile.cycles", "u32", {3}, {RegionSlice{7, 0x4d010, 0, 12}}});
  app.weights.push_back(Binding{"w", "bf16", {1}, {}});
  app.host_exchange.startup_mark = 3;
  app.host_exchange.command_page = 2;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {HostPage{2, 4096}, HostPage{5, 1 << 20}};
  // Page 5 comes first and appears twice, so sorting or removing duplicates would change the list.
  app.host_exchange.attach_order = {5, 2, 5};
  HostCall call;
  call.name = "step";
  call.command = 11;
  call.phases = 2;
  // The slices adjoin, 0 to 64 and 64 to 128, and the batch ends 1 and 2 below close one batch
  // after each.
  call.inputs = {HostSlice{5, 0, 0, 64}, HostSlice{5, 64, 64, 64}};
  call.outputs = {HostSlice{2, 16, 0, 32}};
  call.invocations = 4;
  call.input_batch_ends = {1, 2};
  call.output_batch_ends = {1};
  app.host_exchange.calls.push_back(call);
  // The first entry repeats the 11 and 2 given to the call above as command and phases.
  app.entry_points = {EntryPoint{"main", 11, 2}, EntryPoint{"aux", 12, 0}};
  app.device_config_writes = {DeviceConfigWrite{0x10, 1}, DeviceConfigWrite{0x14, 0xffffffff}};
  // The two steps complement each other: this one is given metadata, the next one exchange
  // activities.
  ProfileStep first = tarn_package_builder::make_step(0, ProfileStepKind::Compute, "matmul", "mm_kernel");
  first.phase = 1;
  first.epoch = 2;
  first.metadata = {ProfileMetadata{"flops", "1024"}, ProfileMetadata{"note", ""}};
  first.exchange_event_cycles = 17;
  ProfileStep second_step = tarn_package_builder::make_step(1, ProfileStepKind::Exchange, "send", "");
  second_step.exchange_activities = {ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 5, 9},
                                     ProfileExchangeActivity{ProfileExchangeActivityKind::Send, 9, 12}};
  app.profile_tiles.push_back(TileProfilePlan{7, {first, second_step}});
  app.debug_symbols = {DebugSymbol{"start", 0x4c000}};
  // The first region has the same start and size as the first segment of tile 7.
  app.debug_regions = {DebugRegion{7, 0x4d000, 0x20, "stack"}, DebugRegion{untied_debug_region_tile, 0, 4, "mmio"}};
  return app;
}

}  // namespace tarn_package::testing
