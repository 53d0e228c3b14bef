// The longest selected samples of a query, kept in a bounded heap instead
// of a list of every selected sample.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query.h"

namespace tarn_profile::detail {

struct Candidate {
  std::uint32_t tile;
  std::uint64_t offset;
  std::uint32_t duration;
  // Walk order (tile entry, then sample index), the last tie-breaker.
  std::size_t entry;
  std::size_t index;
  const CycleSample* sample;
};

// Longer first, then lower tile, then lower offset, then walk order.
bool candidate_before(const Candidate& left, const Candidate& right);

// Keeps the first `limit` candidates in candidate order. The heap's top is
// the one that would be dropped next.
class LongestSamples {
 public:
  // Room for the heap is taken once here (up to a bound, for an absurd
  // limit), so offering allocates nothing.
  explicit LongestSamples(std::size_t limit) : limit_(limit) { heap_.reserve(std::min<std::size_t>(limit, 1 << 16)); }

  void offer(const Candidate& candidate);

  // Offers every candidate `other` kept.
  void absorb(const LongestSamples& other);

  // The kept candidates in candidate order; the heap is spent.
  std::vector<Candidate> take_sorted();

 private:
  std::size_t limit_;
  std::vector<Candidate> heap_;
};

}  // namespace tarn_profile::detail
