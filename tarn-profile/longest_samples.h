// The longest selected samples of a query, kept in a bounded heap instead
// of a list of every selected sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "query.h"

namespace tarn_profile::detail {

// Longer first, then lower tile, then lower offset, then walk order (tile
// entry, then the sample's place in its tile). Inline: sorting millions of
// candidates is mostly this comparison.
inline bool candidate_before(const ChosenSample& left, const ChosenSample& right) {
  if (left.duration != right.duration) return left.duration > right.duration;
  if (left.physical_tile != right.physical_tile) return left.physical_tile < right.physical_tile;
  if (left.offset != right.offset) return left.offset < right.offset;
  if (left.tile_entry != right.tile_entry) return left.tile_entry < right.tile_entry;
  return std::less<>()(left.sample, right.sample);
}

// Keeps the first `limit` candidates in candidate order.
//
// Until `limit` candidates have come, every one is kept and the list is
// only appended to; once a candidate finds it full, it becomes a heap
// whose top is the one that would be dropped next. The list is sorted
// once, at the end.
class LongestSamples {
 public:
  // Room for the list is taken once here (up to a bound, for an absurd
  // limit), so offering seldom allocates.
  explicit LongestSamples(std::size_t limit) : limit_(limit) { kept_.reserve(std::min<std::size_t>(limit, 1 << 16)); }

  void offer(const ChosenSample& candidate);

  // Offers every candidate `other` kept; `other` is spent, and its list
  // freed before this one grows where it can be.
  void absorb(LongestSamples& other);

  // The kept candidates in candidate order; the list is spent.
  std::vector<ChosenSample> take_sorted();

 private:
  std::size_t limit_;
  std::vector<ChosenSample> kept_;
  bool heap_ = false;  // kept_ is a heap (and holds `limit_` candidates)
};

}  // namespace tarn_profile::detail
