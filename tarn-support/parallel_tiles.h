// Sharing the tiles of a profile between two threads.
//
// The passes over a large profile (reading it, querying it) work tile by
// tile, and tiles are independent. `for_each_tile` hands the tiles out in
// chunks, in ascending order, to whichever of (at most) two workers asks
// next, so a worker slowed down by other work on the machine simply takes
// fewer of them. Each worker keeps its own state (the caller's, indexed by
// the worker number), so the workers share nothing but the chunk counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarn_support {

// Profiles with at least twice this many samples are worth a second thread:
// below that, starting it costs about what it saves.
inline constexpr std::size_t samples_worth_a_thread = std::size_t{1} << 20;

// Whether a pass over `samples` samples should run on two threads, given
// the least number of samples worth a thread (a parameter so that tests can
// take the two-thread path with small profiles) and the machine's cores.
bool worth_two_threads(std::uint64_t samples, std::size_t samples_per_thread = samples_worth_a_thread);

// Calls `work(worker, tile)` for every tile in [0, count): on the calling
// thread alone (worker 0), or with `two_threads` on it and on one more
// thread (worker 1) when one can be started. `work` returns false to stop:
// no worker starts a new chunk after that, though chunks already begun by
// the other worker run to their end. Since chunks are handed out in tile
// order, every tile before the lowest one that stopped has been done.
//
// Returns the lowest tile for which `work` returned false, or `count`. An
// exception thrown by `work` stops both workers and is rethrown here once
// both have finished.
std::size_t for_each_tile(std::size_t count, bool two_threads,
                          const std::function<bool(unsigned worker, std::size_t tile)>& work);

}  // namespace tarn_support
