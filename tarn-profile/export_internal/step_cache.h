// Per-step values of the exports (a step's event text, its row number, its
// folded stack), found by the step's address.
//
// The report reader makes equal steps one object, but a large report still
// has tens of thousands of step objects, too many for the processor's
// caches, so any hash lookup per sample mostly waits for memory. Tiles run
// the same plans, though: the step after a given step is usually the one
// that followed it last time. Each entry remembers that successor, and a
// lookup tries it before the open-addressing table of (address, index)
// pairs (at most half full, Fibonacci-hashed).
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

  // The value of `step`, or nullptr when there is none yet. Lookups are
  // fastest in the order the steps were met before.
  Value* find(const ProfileStep* step) {
    if (last_ != none) {
      const std::size_t predicted = entries_[last_].next;
      if (predicted != none && entries_[predicted].step == step) return &entries_[last_ = predicted].value;
    }
    for (std::size_t i = slot_of(step);; i = (i + 1) & mask()) {
      const Slot& slot = slots_[i];
      if (slot.step == step) return &follow(slot.index).value;
      if (!slot.step) return nullptr;
    }
  }

  // Stores the value of a step that has none yet; the value keeps its
  // address for the life of the cache.
  Value& insert(const ProfileStep* step, Value value) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    entries_.push_back({step, std::move(value), none});
    place(step, entries_.size() - 1);
    return follow(entries_.size() - 1).value;
  }

 private:
  static constexpr std::size_t none = ~std::size_t{0};
  struct Slot {
    const ProfileStep* step = nullptr;
    std::size_t index = 0;
  };
  struct Entry {
    const ProfileStep* step;
    Value value;
    std::size_t next;  // the entry found after this one last time
  };

  // Makes `index` the last entry found, as the successor of the one before.
  Entry& follow(std::size_t index) {
    if (last_ != none) entries_[last_].next = index;
    last_ = index;
    return entries_[index];
  }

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
  std::deque<Entry> entries_;  // a deque keeps addresses as it grows
  std::size_t last_ = none;
};

}  // namespace tarn_profile::export_internal
