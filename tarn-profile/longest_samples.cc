// LongestSamples: a max-heap (by candidate order) of at most `limit`
// candidates, whose top is the worst one kept.
#include "longest_samples.h"

#include <algorithm>

namespace tarn_profile::detail {

// Entry and index tell apart samples equal in everything else, so the kept set doesn't depend on
// the order of offers.
bool candidate_before(const Candidate& left, const Candidate& right) {
  if (left.duration != right.duration) return left.duration > right.duration;
  if (left.tile != right.tile) return left.tile < right.tile;
  if (left.offset != right.offset) return left.offset < right.offset;
  if (left.entry != right.entry) return left.entry < right.entry;
  return left.index < right.index;
}

void LongestSamples::offer(const Candidate& candidate) {
  if (limit_ == 0) return;
  if (heap_.size() < limit_) {
    heap_.push_back(candidate);
    std::push_heap(heap_.begin(), heap_.end(), candidate_before);
  } else if (candidate_before(candidate, heap_.front())) {
    // Moves the worst candidate to the back to be overwritten. With limit 2 and 9 and 5 kept, a
    // duration of 7 replaces 5.
    std::pop_heap(heap_.begin(), heap_.end(), candidate_before);
    heap_.back() = candidate;
    std::push_heap(heap_.begin(), heap_.end(), candidate_before);
  }
}

// With equal limits, whatever `other` dropped is beaten by `limit` candidates it kept, so nothing
// is lost.
void LongestSamples::absorb(const LongestSamples& other) {
  for (const Candidate& candidate : other.heap_) offer(candidate);
}

std::vector<Candidate> LongestSamples::take_sorted() {
  std::sort_heap(heap_.begin(), heap_.end(), candidate_before);
  return std::move(heap_);
}

}  // namespace tarn_profile::detail
