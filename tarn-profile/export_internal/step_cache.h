// Per-step values of the exports (a step's event text, its row number, its
// folded stack), found by the step's address.
//
// The report reader makes equal steps one object, but a large report still
// has tens of thousands of step objects, visited in no useful order (each
// tile walks its own plan). A node-based hash map then costs a division and
// two dependent cache misses per sample; this open-addressing table of
// (address, index) pairs, at most half full, costs one multiplication and
// usually one cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "query.h"

namespace tarn_profile::export_internal {

template <class Value>
class StepCache {
 public:
  StepCache() : slots_(std::size_t{1} << 10) {}

  // The value of `step`, or nullptr when there is none yet.
  Value* find(const ProfileStep* step) {
    for (std::size_t i = slot_of(step);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.step == step) return &values_[slot.index];
      if (!slot.step) return nullptr;
    }
  }

  // Stores the value of a step that has none yet; the value keeps its
  // address for the life of the cache.
  Value& insert(const ProfileStep* step, Value value) {
    if (2 * (values_.size() + 1) > slots_.size()) grow();
    values_.push_back(std::move(value));
    place(step, values_.size() - 1);
    return values_.back();
  }

 private:
  struct Slot {
    const ProfileStep* step = nullptr;
    std::size_t index = 0;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the high bits of the product mix every address bit.
  std::size_t slot_of(const ProfileStep* step) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(step) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void place(const ProfileStep* step, std::size_t index) {
    std::size_t i = slot_of(step);
    while (slots_[i].step) i = (i + 1) & mask();
    slots_[i] = {step, index};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    for (const Slot& slot : old)
      if (slot.step) place(slot.step, slot.index);
  }

  std::vector<Slot> slots_;
  int shift_ = 64 - 10;
  std::deque<Value> values_;  // a deque keeps addresses as it grows
};

}  // namespace tarn_profile::export_internal
