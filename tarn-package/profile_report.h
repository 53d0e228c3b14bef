// The cycle profile of one run, and its file format (profile.capnp).
//
// A report can hold millions of samples whose steps repeat (the same planned
// step on many tiles and runs), so samples share immutable steps through
// `std::shared_ptr<const ProfileStep>`; `ProfileReport::read` interns equal
// steps into one object (one per reading thread, for a report large enough
// to be read by two). A sample still means "this step, measured": samples
// compare by the step's value, never by pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "application.h"
#include "owned_file.h"
#include "package_error.h"

namespace tarn_package {

// The version `ProfileReport::write` stores; `read` accepts 1 to 4.
inline constexpr std::uint32_t profile_schema_version = 4;

struct CycleSample {
  // Never null in a report made by this library; a null step is treated as
  // a default ProfileStep (compared and written as one).
  std::shared_ptr<const ProfileStep> step;
  std::uint32_t start_cycle = 0;  // raw counter values, no wrap correction
  std::uint32_t end_cycle = 0;

  // The step, or a default step when `step` is null.
  const ProfileStep& step_value() const;

  bool operator==(const CycleSample& other) const {
    return start_cycle == other.start_cycle && end_cycle == other.end_cycle &&
           (step == other.step || step_value() == other.step_value());
  }
};

// A shared immutable step for building samples by hand.
inline std::shared_ptr<const ProfileStep> share_step(ProfileStep step) {
  return std::make_shared<const ProfileStep>(std::move(step));
}

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // one per planned step, in plan order
  bool operator==(const TileProfile&) const = default;
};

// Where a sample sits in a report: its tile (in report order) and its
// index in the tile. Positions order by tile, then index.
struct SamplePosition {
  std::size_t tile = 0;
  std::size_t index = 0;
  auto operator<=>(const SamplePosition&) const = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;  // in the order of the package's profiling plans

  bool operator==(const ProfileReport&) const = default;

  // The samples of all tiles.
  std::size_t sample_count() const {
    std::size_t count = 0;
    for (const TileProfile& tile : tiles) count += tile.samples.size();
    return count;
  }

  // Cuts the samples, in report order, into runs of `per_piece` (the last
  // one shorter): where each run starts, then the end, always written as
  // {tiles.size(), 0}.
  // A boundary may fall inside a tile or at its end. Without samples there
  // is one empty run.
  std::vector<SamplePosition> sample_pieces(std::size_t per_piece) const;

  // Writes the report as one framed message (schema version 4) and closes
  // the file. The same report always gives the same bytes. Logs nothing.
  PackageResult<void> write(OwnedFile file) const;

  // The bytes `write` would produce.
  PackageResult<std::vector<std::uint8_t>> to_bytes() const;

  // Reads a report file (schema versions 1 to 4) by mapping it and reading
  // the message in place; closes the file. Equal steps become one shared
  // object (per reading thread). Logs nothing.
  static PackageResult<ProfileReport> read(OwnedFile file);

  // The same from message bytes already in memory.
  static PackageResult<ProfileReport> read_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace tarn_package
