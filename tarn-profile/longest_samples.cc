// LongestSamples: a plain list while there is room, then (from the first
// candidate that finds it full) a max-heap by candidate order, whose top is
// the worst one kept.
#include "longest_samples.h"

#include <algorithm>

namespace tarn_profile::detail {

static_assert(sizeof(ChosenSample) == 24, "a chosen sample is kept for every sample a query lists");

namespace {

// The order as a type, so that the algorithms below inline it.
struct CandidateOrder {
  bool operator()(const ChosenSample& left, const ChosenSample& right) const { return candidate_before(left, right); }
};

}  // namespace

void LongestSamples::offer(const ChosenSample& candidate) {
  if (kept_.size() < limit_) {
    kept_.push_back(candidate);
    return;
  }
  if (limit_ == 0) return;
  if (!heap_) {
    // Full: from now on a candidate replaces the worst one kept.
    std::make_heap(kept_.begin(), kept_.end(), CandidateOrder());
    heap_ = true;
  }
  if (candidate_before(candidate, kept_.front())) {
    std::pop_heap(kept_.begin(), kept_.end(), CandidateOrder());
    kept_.back() = candidate;
    std::push_heap(kept_.begin(), kept_.end(), CandidateOrder());
  }
}

void LongestSamples::absorb(LongestSamples& other) {
  if (kept_.size() + other.kept_.size() <= limit_) {
    // Everything fits: one list of both, grown (if it must) to its exact
    // size; the list with more room is the one that is kept. (Neither can
    // be a heap unless the other is empty.)
    if (other.kept_.capacity() > kept_.capacity()) {
      std::swap(kept_, other.kept_);
      std::swap(heap_, other.heap_);
    }
    if (!other.kept_.empty()) {
      kept_.reserve(kept_.size() + other.kept_.size());
      kept_.insert(kept_.end(), other.kept_.begin(), other.kept_.end());
      heap_ = false;
    }
  } else {
    for (const ChosenSample& candidate : other.kept_) offer(candidate);
  }
  other.kept_ = {};
  other.heap_ = false;
}

std::vector<ChosenSample> LongestSamples::take_sorted() {
  // A heap is sorted like any other list.
  std::sort(kept_.begin(), kept_.end(), CandidateOrder());
  heap_ = false;
  return std::move(kept_);
}

}  // namespace tarn_profile::detail
