// The profile query: one walk over the report's samples (query_walk.h), on
// two threads for large reports, each walking its share of the tiles
// (tarn_support::for_each_tile), merged at the end. `query` then copies the
// chosen samples into records; `query_for_streaming` leaves them in the
// report.
#include "query.h"

#include "parallel_tiles.h"
#include "query_walk.h"

namespace tarn_profile {

QueryReport query(const ProfileReport& report, const Query& query) {
  return detail::query(report, query, tarn_support::samples_worth_a_thread);
}

StreamedQuery query_for_streaming(const ProfileReport& report, const Query& query) {
  return detail::query_for_streaming(report, query, tarn_support::samples_worth_a_thread);
}

namespace detail {

QueryReport query(const ProfileReport& report, const Query& query, std::size_t samples_per_thread) {
  StreamedQuery streamed = query_for_streaming(report, query, samples_per_thread);
  streamed.report.samples.reserve(streamed.chosen.size());
  for (const ChosenSample& chosen : streamed.chosen) streamed.report.samples.push_back(sample_record(chosen));
  return std::move(streamed.report);
}

StreamedQuery query_for_streaming(const ProfileReport& report, const Query& query, std::size_t samples_per_thread) {
  const std::uint32_t origin = cycle_origin(report);
  QueryWalk mine(report, query, origin);
  QueryWalk other(report, query, origin);
  if (samples_per_thread == 0) {
    // Two walks taking alternate tiles on this thread: the merge, made
    // deterministic for tests.
    for (std::size_t entry = 0; entry < report.tiles.size(); ++entry) (entry % 2 ? other : mine).walk(entry);
    mine.absorb(other);
    return mine.finish();
  }
  std::uint64_t total = 0;
  for (const TileProfile& tile : report.tiles) total += tile.samples.size();
  const bool two_threads = tarn_support::worth_two_threads(total, samples_per_thread);
  tarn_support::for_each_tile(report.tiles.size(), two_threads, [&](unsigned worker, std::size_t entry) {
    (worker == 0 ? mine : other).walk(entry);
    return true;
  });
  if (two_threads) mine.absorb(other);
  return mine.finish();
}

}  // namespace detail

}  // namespace tarn_profile
