// Accumulators for the per-group statistics of the profile passes, built to
// take millions of values without keeping every one of them.
//
// A group of a large report gathers a value per sample, but real profiles
// repeat themselves: durations cluster on a few hundred distinct values, and
// the samples of one step on different tiles overlap in time. So
// `ValueCounts` counts equal values instead of listing them, and
// `SpanUnion` merges overlapping intervals as it goes. Both fall back to
// plain lists where the data does not repeat, so their memory never exceeds
// a small multiple of a plain list, and both give exactly the results of
// sorting every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_profile::detail {

// A multiset of 32-bit values answering order statistics exactly.
class ValueCounts {
 public:
  void add(std::uint32_t value) { add(value, 1); }
  void add(std::uint32_t value, std::uint64_t times);

  // Adds every value of `other`, which is left empty.
  void absorb(ValueCounts& other);

  std::uint64_t count() const { return count_; }
  std::uint32_t minimum() const { return minimum_; }  // 0 when empty
  std::uint32_t maximum() const { return maximum_; }  // 0 when empty

  // The element at `rank` (0-based) of the ascending list of every value
  // added; 0 when empty. `rank` must be below count().
  std::uint32_t at_rank(std::uint64_t rank);

  // Frees everything; the accumulator is empty again.
  void clear() { *this = ValueCounts{}; }

 private:
  struct Slot {
    std::uint64_t count = 0;  // 0: the slot is free
    std::uint32_t value = 0;
  };

  bool counting() const { return !slots_.empty(); }
  void start_counting();
  void stop_counting();
  void insert(std::uint32_t value, std::uint64_t times);
  void grow();

  std::uint64_t count_ = 0;
  std::uint32_t minimum_ = 0;
  std::uint32_t maximum_ = 0;
  std::vector<std::uint32_t> list_;  // every value, while not counting
  std::vector<Slot> slots_;          // value -> count, open addressing
  std::size_t distinct_ = 0;
  static constexpr std::size_t first_trial_length = 4096;  // values listed before counting is first tried
  std::size_t next_trial_ = first_trial_length;            // list length at which counting is tried (again)
  std::vector<Slot> runs_;           // the counted values in ascending order, once asked for
  bool runs_current_ = false;
};

// A set of 64-bit keys that only grows (open addressing in one array, so
// millions of insertions allocate nothing per key).
class KeySet {
 public:
  // True when `key` was not in the set yet.
  bool insert(std::uint64_t key);
  std::size_t size() const { return size_; }

  // Adds every key of `other`.
  void absorb(const KeySet& other);

 private:
  void grow();

  std::vector<std::uint64_t> slots_;  // empty_key marks a free slot
  bool has_empty_key_ = false;        // the one key that cannot be stored in a slot
  std::size_t size_ = 0;
};

// The length of the union of many half-open intervals [start, start + length).
class SpanUnion {
 public:
  void add(std::uint32_t start, std::uint32_t length);

  // The length of the union of every interval added so far.
  std::uint64_t length();

  // Adds every interval of `other`, which is left empty.
  void absorb(SpanUnion& other);

  void clear() { *this = SpanUnion{}; }

 private:
  struct Span {
    std::uint32_t start;
    std::uint32_t length;
    std::uint64_t end() const { return std::uint64_t{start} + length; }
  };
  struct Run {
    std::uint64_t start;
    std::uint64_t end;
  };

  void flush();
  // Replaces merged_ with its union with the `count` ascending runs that
  // `next()` yields.
  template <class Next>
  void merge_runs(std::size_t count, Next next);

  std::vector<Span> pending_;  // added since the last flush; the last one may still grow
  std::vector<Span> sorting_;  // the radix sort's other buffer, kept between flushes
  std::vector<Run> merged_;    // disjoint and ascending
  std::vector<Run> scratch_;
};

}  // namespace tarn_profile::detail
