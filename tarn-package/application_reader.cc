// Application::read: the package file to the in-memory Application.
//
// The file is mapped and the framed message read in place. The root's four
// compatibility fields are checked first, in order, and nothing else is
// read when one of them is off. Then every list is converted in field order
// into owned records (texts checked as UTF-8, enum numbers checked against
// the enumerants) and the result is validated. Segment bytes, nearly all of
// a package, are not copied: each segment views them in the mapping, which
// the segments keep alive (SegmentBytes in application.h). Errors of the Cap'n Proto
// library are exceptions; they are caught here and become PackageError's
// `Capnp` kind.
#include <capnp/serialize.h>

#include <memory>
#include <span>
#include <utility>

#include "application.h"
#include "conversion.h"
#include "message_shape.h"
#include "package_reader.h"
#include "tarn_support.h"
#include "validated_application.h"

namespace tarn_package::detail {

namespace {

// Segment bytes are viewed in `source` (the message the list lives in) when
// it is given, else copied; with `outline_sizes` they are only measured.
using SharedBytes = std::shared_ptr<const MessageBytes>;

std::vector<Segment> convert_segments(capnp::List<schema::Segment>::Reader list, const SharedBytes& source,
                                      std::vector<std::uint64_t>* outline_sizes) {
  std::vector<Segment> segments;
  segments.reserve(list.size());
  for (auto reader : list) {
    Segment segment;
    segment.address = reader.getAddress();
    segment.memory_size = reader.getMemorySize();
    // The reader has checked that the data lies inside the message.
    auto data = reader.getData();
    if (outline_sizes)
      outline_sizes->push_back(data.size());
    else
      segment.data = SegmentBytes::view(std::span<const std::uint8_t>(data.begin(), data.size()), source);
    segment.flags = reader.getFlags();
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::vector<TileImage> convert_tiles(capnp::List<schema::TileImage>::Reader list, const SharedBytes& source,
                                     std::vector<std::vector<std::uint64_t>>* outline_sizes = nullptr) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  // Reading a tile's structs maps the pages around them, and the kernel maps
  // large runs of the file around each fault (whole folios, up to 2 MiB), so
  // much of the neighbouring segment bytes become resident in passing. Let
  // them go every few tiles, or reading a large package would keep most of
  // it in memory; pages read again later come back from the page cache.
  constexpr std::size_t tiles_per_release = 16;
  for (auto reader : list) {
    if (source && tiles.size() % tiles_per_release == tiles_per_release - 1) source->release_all();
    TileImage tile;
    tile.physical_tile = reader.getPhysicalTile();
    tile.entry_point = reader.getEntryPoint();
    std::vector<std::uint64_t>* sizes = nullptr;
    if (outline_sizes) sizes = &outline_sizes->emplace_back();
    tile.segments = convert_segments(reader.getSegments(), source, sizes);
    tile.command_address = reader.getCommandAddress();
    tile.diagnostic_address = reader.getDiagnosticAddress();
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

std::vector<Binding> convert_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (auto reader : list) {
    Binding binding;
    binding.name = to_string(reader.getName());
    binding.dtype = to_string(reader.getDtype());
    binding.shape = to_numbers(reader.getShape());
    auto slices = reader.getSlices();
    binding.slices.reserve(slices.size());
    for (auto slice : slices)
      binding.slices.push_back(RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

std::vector<HostSlice> convert_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto slice : list)
    slices.push_back(HostSlice{slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
  return slices;
}

HostExchange convert_host_exchange(schema::HostExchange::Reader reader) {
  HostExchange exchange;
  exchange.startup_mark = reader.getStartupMark();
  exchange.command_page = reader.getCommandPage();
  exchange.command_offset = reader.getCommandOffset();
  auto pages = reader.getPages();
  exchange.pages.reserve(pages.size());
  for (auto page : pages) exchange.pages.push_back(HostPage{page.getIndex(), page.getSize()});
  exchange.attach_order = to_numbers(reader.getAttachOrder());
  auto calls = reader.getCalls();
  exchange.calls.reserve(calls.size());
  for (auto call_reader : calls) {
    HostCall call;
    call.name = to_string(call_reader.getName());
    call.command = call_reader.getCommand();
    call.phases = call_reader.getPhases();
    call.inputs = convert_host_slices(call_reader.getInputs());
    call.outputs = convert_host_slices(call_reader.getOutputs());
    // The generated getter applies the default: stored value XOR 1, and 1
    // when the struct's data section is too short to hold the field.
    call.invocations = call_reader.getInvocations();
    call.input_batch_ends = to_numbers(call_reader.getInputBatchEnds());
    call.output_batch_ends = to_numbers(call_reader.getOutputBatchEnds());
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

std::vector<TileProfilePlan> convert_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list) {
  std::vector<TileProfilePlan> plans;
  plans.reserve(list.size());
  for (auto reader : list) {
    TileProfilePlan plan;
    plan.physical_tile = reader.getPhysicalTile();
    auto steps = reader.getSteps();
    plan.steps.reserve(steps.size());
    for (auto step : steps) plan.steps.push_back(to_step(step));
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Header check, conversion and validation; throws on faults of the message.
PackageResult<Application> convert(schema::Application::Reader root, const SharedBytes& source,
                                   std::vector<std::vector<std::uint64_t>>* outline_sizes) {
  if (root.getSchemaVersion() != package_schema_version)
    return std::unexpected(PackageError::invalid("incompatible package header"));
  if (to_string(root.getTarget()) != package_target)
    return std::unexpected(PackageError::invalid("incompatible package header"));
  if (root.getTileMemoryBase() != tile_memory_start || root.getTileMemorySize() != tile_memory_size)
    return std::unexpected(PackageError::invalid("incompatible package header"));

  Application application;
  application.compiler_version = to_string(root.getCompilerVersion());
  application.tiles = convert_tiles(root.getTiles(), source, outline_sizes);
  if (source) source->release_all();
  application.inputs = convert_bindings(root.getInputs());
  application.outputs = convert_bindings(root.getOutputs());
  application.weights = convert_bindings(root.getWeights());
  application.host_exchange = convert_host_exchange(root.getHostExchange());
  auto entry_points = root.getEntryPoints();
  application.entry_points.reserve(entry_points.size());
  for (auto entry : entry_points)
    application.entry_points.push_back(EntryPoint{to_string(entry.getName()), entry.getCommand(), entry.getExternalSyncs()});
  auto writes = root.getDeviceConfigWrites();
  application.device_config_writes.reserve(writes.size());
  for (auto write : writes) application.device_config_writes.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
  application.profile_tiles = convert_profile_tiles(root.getProfileTiles());
  auto symbols = root.getDebugSymbols();
  application.debug_symbols.reserve(symbols.size());
  for (auto symbol : symbols) application.debug_symbols.push_back(DebugSymbol{to_string(symbol.getName()), symbol.getAddress()});
  auto regions = root.getDebugRegions();
  application.debug_regions.reserve(regions.size());
  for (auto region : regions)
    application.debug_regions.push_back(
        DebugRegion{region.getPhysicalTile(), region.getAddress(), region.getSize(), to_string(region.getName())});
  return application;
}

}  // namespace

PackageResult<Application> read_application(MessageBytes message_bytes,
                                            std::vector<std::vector<std::uint64_t>>* outline_sizes) {
  auto bytes = std::make_shared<const MessageBytes>(std::move(message_bytes));
  if (auto framed = check_framing(*bytes); !framed) return std::unexpected(framed.error());
  // Segments view the message's bytes when they can outlive this call (a
  // mapping or a buffer of the message's own); a caller's span is copied.
  SharedBytes source = bytes->owns_bytes() ? bytes : nullptr;
  auto converted = [&]() -> PackageResult<Application> {
    try {
      capnp::FlatArrayMessageReader message(bytes->words(), reader_options(bytes->words().size()));
      return convert(message.getRoot<schema::Application>(), source, outline_sizes);
    } catch (const ConversionFailure& failure) {
      return std::unexpected(failure.error);
    } catch (...) {
      return std::unexpected(current_exception_error());
    }
  }();
  if (!converted) {
    // A profile report fails the header check; say what it is.
    if (identify_bytes(*bytes) == MessageKind::ProfileReport) converted.error().found_kind = MessageKind::ProfileReport;
    return converted;
  }
  if (auto valid = validate_application(*converted, outline_sizes); !valid) return std::unexpected(valid.error());
  tarn_log::emit(tarn_log::Level::Info, "tarn_package", "application package read",
                 {tarn_log::display("tiles", converted->tiles.size()),
                  tarn_log::display("compiler", converted->compiler_version)});
  return converted;
}

}  // namespace tarn_package::detail

namespace tarn_package {

PackageResult<Application> Application::read(OwnedFile file) {
  auto validated = ValidatedApplication::read(std::move(file));
  if (!validated) return std::unexpected(std::move(validated.error()));
  return std::move(*validated).release();
}

PackageResult<ValidatedApplication> ValidatedApplication::read(OwnedFile file) {
  tarn_log::emit(tarn_log::Level::Info, "tarn_package", "reading application package");
  auto bytes = detail::MessageBytes::from_file(std::move(file));
  if (!bytes) return std::unexpected(bytes.error());
  // The reader validates before it returns.
  auto application = detail::read_application(std::move(*bytes));
  if (!application) return std::unexpected(std::move(application.error()));
  return ValidatedApplication(std::move(*application));
}

PackageResult<ValidatedApplication> ValidatedApplication::check(Application application) {
  if (auto valid = application.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return ValidatedApplication(std::move(application));
}

PackageResult<PackageOutline> Application::read_outline(OwnedFile file) {
  tarn_log::emit(tarn_log::Level::Info, "tarn_package", "reading application package");
  auto bytes = detail::MessageBytes::from_file(std::move(file));
  if (!bytes) return std::unexpected(bytes.error());
  PackageOutline outline;
  auto application = detail::read_application(std::move(*bytes), &outline.data_sizes);
  if (!application) return std::unexpected(application.error());
  outline.application = std::move(*application);
  return outline;
}

PackageResult<Application> Application::read_bytes(std::span<const std::uint8_t> bytes) {
  tarn_log::emit(tarn_log::Level::Info, "tarn_package", "reading application package");
  return detail::read_application(detail::MessageBytes::from_span(bytes));
}

}  // namespace tarn_package
