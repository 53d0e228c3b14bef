// The package builder: plain records to framed messages with the Cap'n
// Proto builder and the product's own schemas.
#include "package_builder.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "application.capnp.h"
#include "message_io.h"
#include "profile_message.h"

namespace tarn_package_builder {

namespace schema = tarn_package::schema;
using tarn_package::Application;

namespace {

// Borrows the characters without copying, so `value` must outlive the reader. The explicit size
// keeps embedded NUL bytes in the text, and std::string supplies the terminating NUL that Cap'n
// Proto expects after the last character.
capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

// A Cap'n Proto list cannot grow once it is initialised, so the caller must have given `list`
// exactly values.size() elements. The same holds for the other helpers here that take a list
// builder.
template <class ListBuilder>
void fill_numbers(ListBuilder list, const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Shared by both ways of writing host calls: the typed builder in fill_host_exchange and the raw
// pointer slots in fill_short_calls.
void fill_host_slices(capnp::List<schema::HostSlice>::Builder list, const std::vector<tarn_package::HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

void fill_bindings(capnp::List<schema::Binding>::Builder list, const std::vector<tarn_package::Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const auto& binding = bindings[i];
    auto builder = list[i];
    builder.setName(text(binding.name));
    builder.setDtype(text(binding.dtype));
    // Each init call allocates the nested list inside the message and returns a builder for it.
    // Call it once per field: a second call would replace the first list with a blank one.
    fill_numbers(builder.initShape(static_cast<unsigned>(binding.shape.size())), binding.shape);
    auto slices = builder.initSlices(static_cast<unsigned>(binding.slices.size()));
    for (unsigned s = 0; s < binding.slices.size(); ++s) {
      slices[s].setTile(binding.slices[s].tile);
      slices[s].setTileAddress(binding.slices[s].tile_address);
      slices[s].setFileOffset(binding.slices[s].file_offset);
      slices[s].setSize(binding.slices[s].size);
    }
  }
}

// host_call structs with one data word (command, phases) and the usual five
// pointers: an older writer's layout without `invocations`.
void fill_short_calls(schema::HostExchange::Builder exchange, const std::vector<tarn_package::HostCall>& calls) {
  // The generated builder can only allocate calls at the full size of the schema, so the list is
  // made through the untyped view of the same exchange. This ties the function to the wire layout:
  // slot numbers and byte offsets below must agree with the schema, and the compiler cannot check
  // them.
  capnp::AnyStruct::Builder any_exchange = capnp::toAny(exchange);
  // Slot 2 is the pointer that the typed path fills through initCalls. The arguments 1 and 5 are
  // the data words and pointers of every element. A reader that knows a field beyond this data
  // section gets that field's default.
  auto list = any_exchange.getPointerSection()[2].initAsListOfAnyStruct(1, 5, static_cast<unsigned>(calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    auto builder = list[i];
    auto data = builder.getDataSection();
    // Cap'n Proto stores integers little-endian, so the low byte goes first whatever the host's
    // byte order. `command` takes bytes 0 to 3 and `phases` bytes 4 to 7, which fills the single
    // word: a command of 0x01020304 is written as 04 03 02 01.
    for (int b = 0; b < 4; ++b) {
      data[b] = static_cast<kj::byte>(call.command >> (8 * b));
      data[4 + b] = static_cast<kj::byte>(call.phases >> (8 * b));
    }
    // The slots are, in order, name, inputs, outputs, input batch ends and output batch ends. A
    // swap between lists of the same type would still compile and would produce a readable message
    // with the wrong contents.
    auto pointers = builder.getPointerSection();
    pointers[0].setAs<capnp::Text>(text(call.name));
    fill_host_slices(pointers[1].initAs<capnp::List<schema::HostSlice>>(static_cast<unsigned>(call.inputs.size())),
                     call.inputs);
    fill_host_slices(pointers[2].initAs<capnp::List<schema::HostSlice>>(static_cast<unsigned>(call.outputs.size())),
                     call.outputs);
    fill_numbers(pointers[3].initAs<capnp::List<std::uint32_t>>(static_cast<unsigned>(call.input_batch_ends.size())),
                 call.input_batch_ends);
    fill_numbers(pointers[4].initAs<capnp::List<std::uint32_t>>(static_cast<unsigned>(call.output_batch_ends.size())),
                 call.output_batch_ends);
  }
}

void fill_host_exchange(schema::HostExchange::Builder builder, const tarn_package::HostExchange& exchange,
                        const PackageOptions& options) {
  builder.setStartupMark(exchange.startup_mark);
  builder.setCommandPage(exchange.command_page);
  builder.setCommandOffset(exchange.command_offset);
  auto pages = builder.initPages(static_cast<unsigned>(exchange.pages.size()));
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  fill_numbers(builder.initAttachOrder(static_cast<unsigned>(exchange.attach_order.size())), exchange.attach_order);
  // Everything above is common to both layouts. The branch must return before initCalls, which
  // would put a full-size list in the same pointer slot and discard the short one.
  if (options.calls_without_invocations) {
    fill_short_calls(builder, exchange.calls);
    return;
  }
  auto calls = builder.initCalls(static_cast<unsigned>(exchange.calls.size()));
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const auto& call = exchange.calls[i];
    auto call_builder = calls[i];
    call_builder.setName(text(call.name));
    call_builder.setCommand(call.command);
    call_builder.setPhases(call.phases);
    fill_host_slices(call_builder.initInputs(static_cast<unsigned>(call.inputs.size())), call.inputs);
    fill_host_slices(call_builder.initOutputs(static_cast<unsigned>(call.outputs.size())), call.outputs);
    call_builder.setInvocations(call.invocations);
    fill_numbers(call_builder.initInputBatchEnds(static_cast<unsigned>(call.input_batch_ends.size())),
                 call.input_batch_ends);
    fill_numbers(call_builder.initOutputBatchEnds(static_cast<unsigned>(call.output_batch_ends.size())),
                 call.output_batch_ends);
  }
}

// Serves one step of an application's profile plan; fill_application calls it once for each step
// of each planned tile.
void fill_step(schema::ProfileStepPlan::Builder builder, const tarn_package::ProfileStep& step) {
  builder.setLocalIndex(step.local_index);
  builder.setPhase(step.phase);
  builder.setEpoch(step.epoch);
  builder.setOperation(text(step.operation));
  // The number passes through the cast unchanged, so the record's enum and the schema's enum must
  // number their kinds alike. The activity kinds below depend on the same agreement.
  builder.setKind(static_cast<schema::ProfileStepKind>(step.kind));
  builder.setKernel(text(step.kernel));
  auto metadata = builder.initMetadata(static_cast<unsigned>(step.metadata.size()));
  for (unsigned m = 0; m < step.metadata.size(); ++m) {
    metadata[m].setName(text(step.metadata[m].name));
    metadata[m].setValue(text(step.metadata[m].value));
  }
  auto activities = builder.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
  for (unsigned a = 0; a < step.exchange_activities.size(); ++a) {
    activities[a].setKind(static_cast<schema::ProfileExchangeActivityKind>(step.exchange_activities[a].kind));
    activities[a].setStartCycle(step.exchange_activities[a].start_cycle);
    activities[a].setEndCycle(step.exchange_activities[a].end_cycle);
  }
  builder.setExchangeEventCycles(step.exchange_event_cycles);
}

// The version, target and tile memory range come from `options`, while the rest comes from
// `application`. This lets a test change the header without touching the records. The lists are
// written even when empty, as lists of size zero.
void fill_application(schema::Application::Builder root, const Application& application, const PackageOptions& options) {
  root.setSchemaVersion(options.schema_version);
  root.setCompilerVersion(text(application.compiler_version));
  root.setTarget(text(options.target));
  root.setTileMemoryBase(options.tile_memory_base);
  root.setTileMemorySize(options.tile_memory_size);

  auto tiles = root.initTiles(static_cast<unsigned>(application.tiles.size()));
  for (unsigned t = 0; t < application.tiles.size(); ++t) {
    const auto& tile = application.tiles[t];
    auto builder = tiles[t];
    builder.setPhysicalTile(tile.physical_tile);
    builder.setEntryPoint(tile.entry_point);
    builder.setCommandAddress(tile.command_address);
    builder.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = builder.initSegments(static_cast<unsigned>(tile.segments.size()));
    for (unsigned s = 0; s < tile.segments.size(); ++s) {
      const auto& segment = tile.segments[s];
      segments[s].setAddress(segment.address);
      segments[s].setMemorySize(segment.memory_size);
      // The reader only borrows the segment's bytes; setData copies them into the message. The
      // data size is independent of `memory_size`, and no check compares the two.
      segments[s].setData(capnp::Data::Reader(segment.data.data(), segment.data.size()));
      segments[s].setFlags(segment.flags);
    }
  }
  fill_bindings(root.initInputs(static_cast<unsigned>(application.inputs.size())), application.inputs);
  fill_bindings(root.initOutputs(static_cast<unsigned>(application.outputs.size())), application.outputs);
  fill_bindings(root.initWeights(static_cast<unsigned>(application.weights.size())), application.weights);
  // Skipping initHostExchange is what leaves the pointer null, as even an exchange with no fields
  // set would be a non-null struct. `calls_without_invocations` then has no effect, because the
  // calls are never written.
  if (!options.null_host_exchange) fill_host_exchange(root.initHostExchange(), application.host_exchange, options);

  auto entries = root.initEntryPoints(static_cast<unsigned>(application.entry_points.size()));
  for (unsigned i = 0; i < application.entry_points.size(); ++i) {
    entries[i].setName(text(application.entry_points[i].name));
    entries[i].setCommand(application.entry_points[i].command);
    entries[i].setExternalSyncs(application.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(application.device_config_writes.size()));
  for (unsigned i = 0; i < application.device_config_writes.size(); ++i) {
    writes[i].setOffset(application.device_config_writes[i].offset);
    writes[i].setValue(application.device_config_writes[i].value);
  }
  // Plans nest two levels deep: one plan per profiled tile, each with its own step list. They
  // carry their own physical tile number, so their order and count need not match the `tiles`
  // list.
  auto plans = root.initProfileTiles(static_cast<unsigned>(application.profile_tiles.size()));
  for (unsigned p = 0; p < application.profile_tiles.size(); ++p) {
    const auto& plan = application.profile_tiles[p];
    plans[p].setPhysicalTile(plan.physical_tile);
    auto steps = plans[p].initSteps(static_cast<unsigned>(plan.steps.size()));
    for (unsigned s = 0; s < plan.steps.size(); ++s) fill_step(steps[s], plan.steps[s]);
  }
  auto symbols = root.initDebugSymbols(static_cast<unsigned>(application.debug_symbols.size()));
  for (unsigned i = 0; i < application.debug_symbols.size(); ++i) {
    symbols[i].setName(text(application.debug_symbols[i].name));
    symbols[i].setAddress(application.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(static_cast<unsigned>(application.debug_regions.size()));
  for (unsigned i = 0; i < application.debug_regions.size(); ++i) {
    const auto& region = application.debug_regions[i];
    regions[i].setPhysicalTile(region.physical_tile);
    regions[i].setAddress(region.address);
    regions[i].setSize(region.size);
    regions[i].setName(text(region.name));
  }
}

}  // namespace

// The message owns all storage that the nested builders point into, so it has to stay alive until
// message_bytes has produced the returned vector.
std::vector<std::uint8_t> package_bytes(const Application& application, const PackageOptions& options) {
  capnp::MallocMessageBuilder message;
  fill_application(message.initRoot<schema::Application>(), application, options);
  return tarn_package::detail::message_bytes(message);
}

void write_package(const std::filesystem::path& path, const Application& application, const PackageOptions& options) {
  // The whole message is built in memory before write_bytes opens the file, so an exception while
  // building leaves an existing file at `path` untouched.
  write_bytes(path, package_bytes(application, options));
}

std::vector<std::uint8_t> profile_bytes(const tarn_package::ProfileReport& report, const ProfileOptions& options) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<tarn_package::profile_schema::Profile>();
  // With `null_tiles` only the two scalar fields are set and the tiles pointer is never
  // initialised, which on the wire differs from a list of zero tiles. A report without tiles
  // therefore cannot stand in for this option.
  if (options.null_tiles) {
    root.setSchemaVersion(options.schema_version);
    root.setClockHz(report.clock_hz);
  } else {
    tarn_package::detail::fill_profile(root, report, options.schema_version);
  }
  return tarn_package::detail::message_bytes(message);
}

void write_profile(const std::filesystem::path& path, const tarn_package::ProfileReport& report,
                   const ProfileOptions& options) {
  write_bytes(path, profile_bytes(report, options));
}

// The addresses agree with the defaults of PackageOptions, whose tile memory runs from 0x4c000 up
// to 0xe8000. The entry point is the start of the segment, and the command address 0x4c100 is the
// first byte after it. Changing one of these values may mean changing the others.
Application minimal_application() {
  Application application;
  application.compiler_version = "test-compiler";
  tarn_package::TileImage tile;
  tile.physical_tile = 0;
  tile.entry_point = 0x4c000;
  tile.command_address = 0x4c100;
  tile.diagnostic_address = 0x4c200;
  tarn_package::Segment segment;
  segment.address = 0x4c000;
  // Larger than the 16 data bytes pushed below, so the segment covers 240 bytes of memory for
  // which the package holds no data.
  segment.memory_size = 0x100;
  for (std::uint8_t i = 0; i < 16; ++i) segment.data.push_back(i);
  // The segment must be in the tile before the tile itself is moved into the application; after
  // that move the local `tile` no longer holds the image.
  tile.segments.push_back(std::move(segment));
  application.tiles.push_back(std::move(tile));
  return application;
}

// Fields not named here, such as phase, epoch, metadata and exchange activities, keep the defaults
// of ProfileStep, and callers set them on the returned value.
tarn_package::ProfileStep make_step(std::uint32_t local_index, tarn_package::ProfileStepKind kind, std::string operation,
                                    std::string kernel) {
  tarn_package::ProfileStep step;
  step.local_index = local_index;
  step.kind = kind;
  step.operation = std::move(operation);
  step.kernel = std::move(kernel);
  return step;
}

// Replaces the whole file and does not create parent directories, so a missing directory ends in
// the "cannot create" error. An empty vector gives an empty file.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still buffers, so a full disk may show only here. The check
  // has to follow the close: the destructor would drop such an error silently. A failure of the
  // write above also stays in the stream state and is caught by the same check.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

}  // namespace tarn_package_builder
