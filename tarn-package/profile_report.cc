// ProfileReport::write and ProfileReport::read.
//
// Writing follows one fixed allocation order (tiles, then per tile its
// samples list, then per sample its step with texts, metadata and
// activities), so a report always gives the same bytes.
//
// Reading maps the file and walks the message in place, recognising
// repeated steps without decoding them again (profile_step_matching.h).
// Large reports are read by two threads that take chunks of tiles from a
// shared counter, each with its own message reader and step tables.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <system_error>
#include <thread>

#include "message_io.h"
#include "profile_message.h"
#include "profile_report.h"
#include "profile_step_matching.h"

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

// Reads tiles of the report by index. Every reader has its own message
// reader (with its own traversal budget) and its own step tables, so
// readers on different threads share nothing but the bytes.
class TileReader {
 public:
  explicit TileReader(const MessageBytes& bytes)
      : options_(reader_options(bytes.words().size())),
        message_(bytes.words(), options_),
        tiles_(message_.getRoot<profile_schema::Profile>().getTiles()),
        encoded_(message_, bytes.words(), options_.traversalLimitInWords * 8) {}

  void read(std::size_t index, TileProfile& tile) {
    auto tile_reader = tiles_[static_cast<unsigned>(index)];
    tile.physical_tile = tile_reader.getPhysicalTile();
    auto samples = tile_reader.getSamples();
    tile.samples.reserve(samples.size());
    populate_for_writing(tile.samples.data(), samples.size() * sizeof(CycleSample));
    std::size_t position = 0;
    StepPrefetcher prefetcher(samples);
    for (auto sample : samples) {
      prefetcher.ahead_of(position);
      auto step = sample.getStep();
      if (const auto* known = encoded_.find(step, position++)) {
        tile.samples.push_back(CycleSample{*known, sample.getStartCycle(), sample.getEndCycle()});
        continue;
      }
      view_.load(step);
      const auto& interned = steps_.intern(view_);
      encoded_.remember(step, interned, position - 1);
      tile.samples.push_back(CycleSample{interned, sample.getStartCycle(), sample.getEndCycle()});
    }
  }

 private:
  capnp::ReaderOptions options_;
  capnp::FlatArrayMessageReader message_;
  capnp::List<profile_schema::TileProfile>::Reader tiles_;
  StepInterner steps_;
  StepView view_;
  EncodedStepCache encoded_;
};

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

// Tiles handed out in chunks to whichever thread asks next, so a thread
// slowed down by other work on the machine simply takes fewer of them.
struct TileQueue {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::size_t count = 0;
  std::size_t chunk = 1;
};

// The first error a worker met, with the tile it met it at.
struct WorkerResult {
  std::size_t tile = std::numeric_limits<std::size_t>::max();
  PackageResult<void> result;
};

void read_share(const MessageBytes& bytes, TileQueue& queue, std::vector<TileProfile>& tiles, WorkerResult& out) {
  std::size_t current = 0;
  out.result = guarded([&] {
    TileReader reader(bytes);
    while (!queue.failed.load(std::memory_order_relaxed)) {
      std::size_t first = queue.next.fetch_add(queue.chunk, std::memory_order_relaxed);
      if (first >= queue.count) break;
      for (current = first; current < std::min(first + queue.chunk, queue.count); ++current) reader.read(current, tiles[current]);
    }
  });
  if (!out.result) {
    out.tile = current;
    queue.failed.store(true, std::memory_order_relaxed);
  }
}

// Large reports are read by two threads sharing the tiles.
PackageResult<ProfileReport> read_report(const MessageBytes& bytes, std::size_t samples_per_thread) {
  if (auto framed = check_framing(bytes); !framed) return std::unexpected(framed.error());
  ProfileReport report;
  bool two_threads = false;
  auto header = guarded([&] {
    // A report is read whole: map all of it in one call (page faults are
    // most of the cost of walking a large message in place).
    bytes.populate_all();
    capnp::FlatArrayMessageReader message(bytes.words(), reader_options(bytes.words().size()));
    auto root = message.getRoot<profile_schema::Profile>();
    std::uint32_t version = root.getSchemaVersion();
    if (version < 1 || version > profile_schema_version)
      throw ConversionFailure{PackageError::invalid(fmt::format("unsupported profile schema version {}", version))};
    report.clock_hz = root.getClockHz();
    auto tiles = root.getTiles();
    report.tiles.resize(tiles.size());
    std::uint64_t total = 0;
    for (auto tile : tiles) total += tile.getSamples().size();
    two_threads = total >= 2 * std::uint64_t{samples_per_thread} && std::thread::hardware_concurrency() > 1;
  });
  if (!header) return std::unexpected(header.error());

  TileQueue queue;
  queue.count = report.tiles.size();
  queue.chunk = std::max<std::size_t>(1, queue.count / 64);
  WorkerResult mine, other;
  std::thread helper;
  if (two_threads) {
    try {
      helper = std::thread([&] { read_share(bytes, queue, report.tiles, other); });
    } catch (const std::system_error&) {
      // No thread to be had: this one reads every tile.
    }
  }
  read_share(bytes, queue, report.tiles, mine);
  if (helper.joinable()) helper.join();
  // Chunks are handed out in tile order and a chunk taken is finished, so
  // the error at the lowest tile is the one reading in order would meet.
  const WorkerResult& first = other.tile < mine.tile ? other : mine;
  if (!first.result) return std::unexpected(first.result.error());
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
  return detail::read_report(*bytes, detail::samples_worth_a_thread);
}

PackageResult<ProfileReport> ProfileReport::read_bytes(std::span<const std::uint8_t> bytes) {
  return detail::read_report(detail::MessageBytes::from_span(bytes), detail::samples_worth_a_thread);
}

}  // namespace tarn_package
