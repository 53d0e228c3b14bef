// Internal: one walk of the phase analysis over a share of the report's
// physical tiles.
//
// A walk takes one physical tile at a time (every report entry of that
// tile, so a tile listed twice counts once) and sums its selected samples'
// durations per phase and kind, and its compute per phase and kernel, in
// per-tile tables that are reset for the next tile by forgetting only what
// the tile touched. When the tile is done, each phase it touched takes the
// tile's sums, and the tile becomes the phase's critical tile when it has
// more compute than the one before (or as much, with a lower number); only
// then are its kernels in that phase kept. So the state of a walk is one
// record per phase plus one tile's tables, whatever the number of tiles.
//
// Per distinct step (looked up by the shared step's address) a walk works
// out once whether the filters that depend on the step select it, its
// phase, the kind it counts as, and its (phase, kernel) entry; what every
// sample goes through on the way is shared with the query (tile_walk.h).
//
// Walks over different tiles (on different threads) are merged: sums add,
// bounds widen, and the critical tile is the one with the most compute,
// the lower on a tie, so the result does not depend on how the tiles were
// shared. The walk is tested through analyse_phases (phases_test.cc),
// against a literal reading of the rules on random reports, and with two
// walks merged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "phases.h"
#include "step_cache.h"
#include "tile_walk.h"

namespace tarn_profile::detail {

// The kinds a phase's cycles are counted in; inactive compute is Idle.
enum class PhaseKind : std::uint8_t { Compute, Synchronization, Exchange, Idle };

inline constexpr std::uint32_t no_entry = std::numeric_limits<std::uint32_t>::max();

// What a walk knows of one phase.
struct PhaseState {
  PhaseKey key;
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;
  std::size_t tiles = 0;
  std::array<std::uint64_t, 4> cycles{};  // by PhaseKind
  std::uint64_t max_compute = 0;
  std::uint32_t critical_tile = 0;
  // The critical tile's compute per kernel (the text of its steps' kernel),
  // in no particular order.
  std::vector<std::pair<const std::string*, std::uint64_t>> kernels;

  // Whether a tile with `compute` cycles and number `tile` holds this phase
  // up rather than the critical tile so far.
  bool taken_over_by(std::uint64_t compute, std::uint32_t tile) const {
    return tiles == 0 || compute > max_compute || (compute == max_compute && tile < critical_tile);
  }
};

class PhaseWalk {
 public:
  PhaseWalk(const ProfileReport& report, const SampleFilter& filter, std::uint32_t origin)
      : report_(report), filter_(filter), tiles_(filter, origin) {}

  std::vector<PhaseState> phases;  // in the order this walk met them

  // Walks one physical tile: the report entries `entries`, all of it.
  void walk(std::span<const std::size_t> entries);

  // Adds everything `other` gathered; `other` is spent.
  void absorb(PhaseWalk& other);

  const WalkCounts& counts() const { return tiles_.counts; }

 private:
  struct StepInfo {
    bool selected = false;           // passes the filters that depend on the step alone
    PhaseKind kind = PhaseKind::Idle;
    std::uint32_t phase = no_entry;  // index into `phases`, once the step was selected
    std::uint32_t kernel = no_entry; // (phase, kernel) entry of a compute step, once selected
  };

  // One tile's sums in one phase.
  struct Cell {
    std::array<std::uint64_t, 4> cycles{};
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  void walk_entry(const TileProfile& tile);
  void place(StepInfo& info, const ProfileStep& step);
  std::uint32_t phase_index(PhaseKey key);
  // Hands the tile's sums to its phases and forgets them.
  void finish_tile(std::uint32_t physical_tile);

  const ProfileReport& report_;
  const SampleFilter& filter_;
  TileWalker<StepInfo> tiles_;
  std::unordered_map<std::uint64_t, std::uint32_t> phase_index_;  // (epoch, phase) -> index
  // (phase, kernel) entries: keyed by the phase index's four bytes and the
  // kernel text.
  std::unordered_map<std::string, std::uint32_t> kernel_index_;
  std::vector<std::uint32_t> kernel_phase_;
  std::vector<const std::string*> kernel_name_;
  std::string kernel_key_;

  // The current tile's tables, indexed by phase and by kernel entry; an
  // entry counts only when its stamp is the tile's.
  std::uint32_t tile_stamp_ = 0;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> cell_stamps_;
  std::vector<std::uint32_t> touched_phases_;
  std::vector<std::uint64_t> kernel_cycles_;
  std::vector<std::uint32_t> kernel_stamps_;
  std::vector<std::uint32_t> touched_kernels_;
  std::vector<std::uint32_t> critical_stamps_;  // per phase: the tile became its critical tile
};

}  // namespace tarn_profile::detail
