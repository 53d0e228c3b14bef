// A small open-addressing table from a shared step's address to a value.
//
// The profile passes look up one entry per sample, millions of times, and a
// report has only tens of thousands of distinct steps (the reader shares
// equal ones). A flat table of (address, value) pairs keeps those lookups
// in cache, which a node-based hash map does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarn_profile::detail {

template <class Value>
class StepTable {
 public:
  // The value for `key`, inserted with `make()` when it is not there yet.
  // The reference stays valid until the next call.
  template <class Make>
  Value& find_or_insert(const void* key, Make&& make) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      Slot& entry = slots_[slot];
      if (entry.key == key) return entry.value;
      if (entry.key == nullptr) {
        entry.key = key;
        entry.value = make();
        ++count_;
        return entry.value;
      }
    }
  }

 private:
  struct Slot {
    const void* key = nullptr;
    Value value{};
  };

  static std::size_t hash(const void* key) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    bits ^= bits >> 29;
    bits *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(bits ^ (bits >> 32));
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (Slot& entry : old) {
      if (entry.key == nullptr) continue;
      std::size_t slot = hash(entry.key) & mask;
      while (slots_[slot].key != nullptr) slot = (slot + 1) & mask;
      slots_[slot] = std::move(entry);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace tarn_profile::detail
