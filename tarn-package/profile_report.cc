// ProfileReport::write, ProfileReport::read and the cutting of samples
// into pieces.
//
// Writing follows one fixed allocation order (tiles, then per tile its
// samples list, then per sample its step with texts, metadata and
// activities), so a report always gives the same bytes.
//
// Reading maps the file and walks the message in place, recognising
// repeated steps without decoding them again (profile_tile_reader.h).
// Large reports are read by two threads that share the tiles
// (tarn_support::for_each_tile), each with its own message reader and step
// tables.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "conversion.h"
#include "message_io.h"
#include "message_shape.h"
#include "parallel_tiles.h"
#include "profile_message.h"
#include "profile_report.h"
#include "profile_tile_reader.h"

namespace tarn_package {

const ProfileStep& CycleSample::step_value() const {
  static const ProfileStep default_step;
  return step ? *step : default_step;
}

namespace detail {

void fill_profile(profile_schema::Profile::Builder root, const ProfileReport& report, std::uint32_t schema_version) {
  root.setSchemaVersion(schema_version);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    auto tile_builder = tiles[t];
    tile_builder.setPhysicalTile(tile.physical_tile);
    auto samples = tile_builder.initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      const ProfileStep& step = sample.step_value();
      auto sample_builder = samples[s];
      sample_builder.setStartCycle(sample.start_cycle);
      sample_builder.setEndCycle(sample.end_cycle);
      auto step_builder = sample_builder.initStep();
      step_builder.setLocalIndex(step.local_index);
      step_builder.setPhase(step.phase);
      step_builder.setEpoch(step.epoch);
      step_builder.setOperation(capnp::Text::Reader(step.operation.data(), step.operation.size()));
      step_builder.setKind(static_cast<profile_schema::StepKind>(step.kind));
      step_builder.setKernel(capnp::Text::Reader(step.kernel.data(), step.kernel.size()));
      step_builder.setExchangeEventCycles(step.exchange_event_cycles);
      auto metadata = step_builder.initMetadata(static_cast<unsigned>(step.metadata.size()));
      for (unsigned m = 0; m < step.metadata.size(); ++m) {
        const ProfileMetadata& entry = step.metadata[m];
        metadata[m].setName(capnp::Text::Reader(entry.name.data(), entry.name.size()));
        metadata[m].setValue(capnp::Text::Reader(entry.value.data(), entry.value.size()));
      }
      auto activities = step_builder.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
      for (unsigned a = 0; a < step.exchange_activities.size(); ++a) {
        const ProfileExchangeActivity& activity = step.exchange_activities[a];
        activities[a].setKind(static_cast<profile_schema::ExchangeActivityKind>(activity.kind));
        activities[a].setStartCycle(activity.start_cycle);
        activities[a].setEndCycle(activity.end_cycle);
      }
    }
  }
}

namespace {

// Catches what reading throws as the error it stands for.
template <class F>
PackageResult<void> guarded(F&& read) {
  try {
    read();
    return {};
  } catch (const ConversionFailure& failure) {
    return std::unexpected(failure.error);
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
}

// Counts the samples of every tile. Each count touches the start of the
// tile's samples list, which maps the 2 MiB run of the file around it; a
// run left mapped would stay in memory until its tile is read, so a run is
// let go of as soon as counting has moved on to the next one.
std::uint64_t count_samples(capnp::List<profile_schema::TileProfile>::Reader tiles, const MessageBytes& bytes) {
  constexpr std::uintptr_t run = 2 << 20;
  const auto base = reinterpret_cast<std::uintptr_t>(bytes.words().begin());
  const void* held = nullptr;
  std::uint64_t total = 0;
  for (auto tile : tiles) {
    auto samples = tile.getSamples();
    total += samples.size();
    if (samples.size() == 0) continue;
    const void* at = capnp::toAny(samples[0]).getDataSection().begin();
    if (held && (reinterpret_cast<std::uintptr_t>(held) - base) / run != (reinterpret_cast<std::uintptr_t>(at) - base) / run)
      bytes.done_with_run(held);
    held = at;
  }
  if (held) bytes.done_with_run(held);
  return total;
}

// Large reports are read by two threads sharing the tiles.
PackageResult<ProfileReport> read_report(const MessageBytes& bytes, std::size_t samples_per_thread) {
  if (auto framed = check_framing(bytes); !framed) return std::unexpected(framed.error());
  ProfileReport report;
  bool two_threads = false;
  auto header = guarded([&] {
    capnp::FlatArrayMessageReader message(bytes.words(), reader_options(bytes.words().size()));
    auto root = message.getRoot<profile_schema::Profile>();
    // A package would read as a report of strange tiles (its compiler
    // version text taken for the tile list); no report writer makes a root
    // that passes the package's check.
    if (holds_package_header(capnp::toAny(root))) {
      PackageError error = PackageError::invalid("the message is an application package, not a profile report");
      error.found_kind = MessageKind::ApplicationPackage;
      throw ConversionFailure{std::move(error)};
    }
    std::uint32_t version = root.getSchemaVersion();
    if (version < 1 || version > profile_schema_version)
      throw ConversionFailure{PackageError::invalid(fmt::format("unsupported profile schema version {}", version))};
    report.clock_hz = root.getClockHz();
    auto tiles = root.getTiles();
    report.tiles.resize(tiles.size());
    two_threads = tarn_support::worth_two_threads(count_samples(tiles, bytes), samples_per_thread);
  });
  if (!header) return std::unexpected(header.error());

  // One reader per worker, made on the worker's first tile, and the error
  // that stopped it with the tile it stopped at.
  std::optional<TileReader> readers[2];
  PackageResult<void> errors[2];
  std::size_t failed_at[2] = {report.tiles.size(), report.tiles.size()};
  auto read_tile = [&](unsigned worker, std::size_t tile) {
    errors[worker] = guarded([&] {
      if (!readers[worker]) readers[worker].emplace(bytes);
      readers[worker]->read(tile, report.tiles[tile]);
    });
    if (!errors[worker]) failed_at[worker] = tile;
    return errors[worker].has_value();
  };
  // The error at the lowest tile is the one reading in order would meet.
  const std::size_t stopped = tarn_support::for_each_tile(report.tiles.size(), two_threads, read_tile);
  for (unsigned worker : {0u, 1u})
    if (failed_at[worker] == stopped && !errors[worker]) return std::unexpected(errors[worker].error());
  return report;
}

}  // namespace

PackageResult<ProfileReport> read_profile_bytes(std::span<const std::uint8_t> bytes, std::size_t samples_per_thread) {
  return read_report(MessageBytes::from_span(bytes), samples_per_thread);
}

}  // namespace detail

PackageResult<void> ProfileReport::write(OwnedFile file) const {
  try {
    capnp::MallocMessageBuilder message;
    detail::fill_profile(message.initRoot<profile_schema::Profile>(), *this, profile_schema_version);
    return detail::write_message(message, std::move(file));
  } catch (...) {
    return std::unexpected(detail::current_exception_error());
  }
}

PackageResult<std::vector<std::uint8_t>> ProfileReport::to_bytes() const {
  try {
    capnp::MallocMessageBuilder message;
    detail::fill_profile(message.initRoot<profile_schema::Profile>(), *this, profile_schema_version);
    return detail::message_bytes(message);
  } catch (...) {
    return std::unexpected(detail::current_exception_error());
  }
}

PackageResult<ProfileReport> ProfileReport::read(OwnedFile file) {
  auto bytes = detail::MessageBytes::from_file(std::move(file));
  if (!bytes) return std::unexpected(bytes.error());
  return detail::read_report(*bytes, tarn_support::samples_worth_a_thread);
}

PackageResult<ProfileReport> ProfileReport::read_bytes(std::span<const std::uint8_t> bytes) {
  return detail::read_report(detail::MessageBytes::from_span(bytes), tarn_support::samples_worth_a_thread);
}

std::vector<SamplePosition> ProfileReport::sample_pieces(std::size_t per_piece) const {
  per_piece = std::max<std::size_t>(per_piece, 1);
  std::vector<SamplePosition> bounds{{}};
  std::size_t in_piece = 0;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const std::size_t count = tiles[tile].samples.size();
    std::size_t index = 0;
    while (count - index >= per_piece - in_piece) {
      index += per_piece - in_piece;
      bounds.push_back({tile, index});
      in_piece = 0;
    }
    in_piece += count - index;
  }
  // The end is always written as {tiles.size(), 0}, also when the last
  // run ended exactly at the last sample.
  if (in_piece == 0 && bounds.size() > 1) bounds.back() = {tiles.size(), 0};
  else bounds.push_back({tiles.size(), 0});
  return bounds;
}

}  // namespace tarn_package
