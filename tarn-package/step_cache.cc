// StepCache: the hash index and the position guesses.
#include "step_cache.h"

#include <algorithm>

namespace tarn_package {

// Keeps the growing tables behind the cache: guesses per position, and a linear-probing index from
// hash to entry number. Lookups stop at the first empty slot, so add calls grow before the index
// gets over half full.
void StepCache::note_position(std::size_t position, std::uint32_t entry) {
  // Positions are bounded by a tile's samples list, itself bounded by the
  // bytes it was read from.
  if (position >= at_position_.size()) at_position_.resize(position + 1, none);
  at_position_[position] = entry;
}

bool StepCache::crowded(std::uint64_t hash, int limit) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  int same = 0;
  for (std::size_t slot = hash & mask; slots_[slot].entry != none; slot = (slot + 1) & mask)
    if (slots_[slot].hash == hash && ++same >= limit) return true;
  return false;
}

std::uint32_t StepCache::add(std::uint64_t hash) {
  // With 64 slots, the 33rd entry gives 33 * 2 = 66 and doubles the table. An empty slot therefore
  // always remains to end a probe.
  if ((successor_.size() + 1) * 2 > slots_.size()) grow();
  const auto entry = static_cast<std::uint32_t>(successor_.size());
  successor_.push_back(none);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  while (slots_[slot].entry != none) slot = (slot + 1) & mask;
  slots_[slot] = Slot{hash, entry};
  return entry;
}

void StepCache::grow() {
  // Sizes stay powers of two, which the hash masks rely on.
  std::vector<Slot> slots(std::max<std::size_t>(64, slots_.size() * 2));
  const std::size_t mask = slots.size() - 1;
  for (const Slot& old : slots_) {
    if (old.entry == none) continue;
    std::size_t slot = old.hash & mask;
    while (slots[slot].entry != none) slot = (slot + 1) & mask;
    slots[slot] = old;
  }
  slots_ = std::move(slots);
}

}  // namespace tarn_package
