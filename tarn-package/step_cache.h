// Finding the step of each sample quickly in a pass over a profile.
//
// A report has millions of samples but only thousands of distinct steps,
// and every tile walks its plan in the same order. A StepCache numbers the
// distinct steps of a pass densely (0, 1, 2, ... in the order they were
// added) and remembers, per entry, the entry that came right after it last
// time, and per sample position in a tile, the entry met there last. The
// next sample's step is almost always one of these two guesses, confirmed
// by the caller without hashing. Anything else goes through a flat
// open-addressing index by a 64-bit hash of the caller's choosing.
//
// The cache holds numbers only; callers keep what they know about each
// entry in their own arrays, indexed by the entry number. StepFacts below
// is that for the passes that key steps by their address (the report
// reader shares equal steps, so one address is one step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_package {

class StepCache {
 public:
  static constexpr std::uint32_t none = 0xffffffff;

  // A new tile starts: the next sample has no predecessor.
  void restart() { previous_ = none; }

  // The entry that followed the previous sample's entry last time, or none.
  std::uint32_t successor_guess() const { return previous_ == none ? none : successor_[previous_]; }

  // The entry last noted at `position` of a tile (note_position), or none.
  std::uint32_t position_guess(std::size_t position) const {
    return position < at_position_.size() ? at_position_[position] : none;
  }

  // The current sample is `entry`: it becomes the successor of the
  // previous sample's entry, and the previous entry of the next sample.
  void visit(std::uint32_t entry) {
    if (previous_ != none) successor_[previous_] = entry;
    previous_ = entry;
  }

  void note_position(std::size_t position, std::uint32_t entry);

  // The first entry with `hash` for which `same(entry)` holds, or none.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot].entry != none; slot = (slot + 1) & mask)
      if (slots_[slot].hash == hash && same(slots_[slot].entry)) return slots_[slot].entry;
    return none;
  }

  // Whether `limit` entries already have `hash` (callers that hash
  // untrusted bytes stop there, so crafted input cannot make lookups
  // quadratic).
  bool crowded(std::uint64_t hash, int limit = 4) const;

  // Adds an entry with `hash` and returns its number (size() - 1).
  std::uint32_t add(std::uint64_t hash);

  std::uint32_t size() const { return static_cast<std::uint32_t>(successor_.size()); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = none;
  };

  void grow();

  std::vector<Slot> slots_;                 // entries by hash, open addressing
  std::vector<std::uint32_t> successor_;    // per entry: the entry that followed it last
  std::vector<std::uint32_t> at_position_;  // per sample position: the entry noted there last
  std::uint32_t previous_ = none;           // the previous sample's entry in this tile
};

// A value per distinct step for a pass over samples, keyed by the address
// of the sample's (shared) step.
template <class Value>
class StepFacts {
 public:
  // The value for `key`, made with `make()` when the step is new. The
  // reference stays valid until the next call. Call restart() at the
  // start of each tile.
  template <class Make>
  Value& find_or_insert(const void* key, Make&& make) {
    std::uint32_t entry = cache_.successor_guess();
    if (entry == StepCache::none || keys_[entry] != key) {
      const std::uint64_t hash = address_hash(key);
      entry = cache_.find(hash, [&](std::uint32_t candidate) { return keys_[candidate] == key; });
      if (entry == StepCache::none) {
        entry = cache_.add(hash);
        keys_.push_back(key);
        values_.push_back(make());
      }
    }
    cache_.visit(entry);
    return values_[entry];
  }

  void restart() { cache_.restart(); }

 private:
  // A bijective mix: distinct addresses never share a hash.
  static std::uint64_t address_hash(const void* key) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    bits ^= bits >> 29;
    bits *= 0xbf58476d1ce4e5b9ull;
    return bits ^ (bits >> 32);
  }

  StepCache cache_;
  std::vector<const void*> keys_;
  std::vector<Value> values_;
};

}  // namespace tarn_package
