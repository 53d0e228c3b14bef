// A table from a shared step's address to a value, for the passes that look
// up one entry per sample.
//
// A report has millions of samples but only tens of thousands of distinct
// steps (the reader shares equal ones), and every tile walks its plan in the
// same order. So the table keeps its entries densely in the order they were
// first seen and remembers, per entry, the entry that came after it last
// time: the next sample's step is usually exactly that one, found without
// hashing, and consecutive lookups then walk the entries in memory order.
// Anything else goes through a flat open-addressing index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarn_profile::detail {

template <class Value>
class StepTable {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  // The value for `key`, inserted with `make()` when it is not there yet.
  // The reference stays valid until the next call. Call `restart()` where
  // the sequence of lookups starts over (at the start of each tile).
  template <class Make>
  Value& find_or_insert(const void* key, Make&& make) {
    if (previous_ != none) {
      std::uint32_t predicted = entries_[previous_].next;
      if (predicted != none && entries_[predicted].key == key) return (previous_ = predicted, entries_[predicted].value);
    }
    std::uint32_t found = lookup(key, make);
    if (previous_ != none) entries_[previous_].next = found;
    previous_ = found;
    return entries_[found].value;
  }

  void restart() { previous_ = none; }

 private:
  struct Entry {
    const void* key;
    std::uint32_t next;
    Value value;
  };

  template <class Make>
  std::uint32_t lookup(const void* key, Make& make) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      std::uint32_t index = slots_[slot];
      if (index == none) {
        index = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{key, none, make()});
        slots_[slot] = index;
        return index;
      }
      if (entries_[index].key == key) return index;
    }
  }

  static std::size_t hash(const void* key) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    bits ^= bits >> 29;
    bits *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(bits ^ (bits >> 32));
  }

  void grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, none);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
      std::size_t slot = hash(entries_[index].key) & mask;
      while (slots_[slot] != none) slot = (slot + 1) & mask;
      slots_[slot] = index;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::uint32_t previous_ = none;
};

}  // namespace tarn_profile::detail
