// for_each_tile: a shared chunk counter and at most one helper thread.
#include "parallel_tiles.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

namespace tarn_support {
namespace {

// About 64 chunks in all: small enough that the two workers finish close
// together, large enough that taking a chunk costs nothing.
constexpr std::size_t chunks_per_pass = 64;

struct TileQueue {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::size_t count = 0;
  std::size_t chunk = 1;
};

// One worker's share: chunks until none is left or a worker stopped.
// Returns the tile where `work` stopped, or the largest size_t.
std::size_t run_share(TileQueue& queue, unsigned worker,
                      const std::function<bool(unsigned, std::size_t)>& work, std::exception_ptr& failure) {
  std::size_t tile = 0;
  try {
    while (!queue.stopped.load(std::memory_order_relaxed)) {
      const std::size_t first = queue.next.fetch_add(queue.chunk, std::memory_order_relaxed);
      if (first >= queue.count) break;
      const std::size_t last = std::min(first + queue.chunk, queue.count);
      for (tile = first; tile < last; ++tile) {
        if (!work(worker, tile)) {
          queue.stopped.store(true, std::memory_order_relaxed);
          return tile;
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
    queue.stopped.store(true, std::memory_order_relaxed);
    return tile;
  }
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

bool worth_two_threads(std::uint64_t samples, std::size_t samples_per_thread) {
  return samples >= 2 * std::uint64_t{samples_per_thread} && std::thread::hardware_concurrency() > 1;
}

std::size_t for_each_tile(std::size_t count, bool two_threads,
                          const std::function<bool(unsigned worker, std::size_t tile)>& work) {
  TileQueue queue;
  queue.count = count;
  queue.chunk = std::max<std::size_t>(1, count / chunks_per_pass);
  std::exception_ptr mine_failed, other_failed;
  std::size_t other_stop = std::numeric_limits<std::size_t>::max();
  std::thread helper;
  if (two_threads) {
    try {
      helper = std::thread([&] { other_stop = run_share(queue, 1, work, other_failed); });
    } catch (const std::system_error&) {
      // No thread to be had: this one takes every tile.
    }
  }
  const std::size_t mine_stop = run_share(queue, 0, work, mine_failed);
  if (helper.joinable()) helper.join();
  if (mine_failed && (!other_failed || mine_stop <= other_stop)) std::rethrow_exception(mine_failed);
  if (other_failed) std::rethrow_exception(other_failed);
  return std::min({mine_stop, other_stop, count});
}

}  // namespace tarn_support
