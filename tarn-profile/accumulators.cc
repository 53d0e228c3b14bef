// ValueCounts and SpanUnion.
#include "accumulators.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tarn_profile::detail {
namespace {

// A list that does not repeat enough to count yet
// (ValueCounts::first_trial_length values gathered) is tried again each
// time it has doubled: the first few thousand values of a group can all
// differ while millions repeat a few hundred. Up to last_trial_length
// values, so the trials cost at most about as much again as listing, and
// their table stays small.
constexpr std::size_t last_trial_length = std::size_t{1} << 18;
// Counting pays (a slot takes as much room as a few listed values, and the
// table is kept at most half full) while every distinct value occurs at
// least this many times on average.
constexpr std::size_t values_per_distinct = 8;
// Spans gathered before they are sorted into the merged runs.
constexpr std::size_t pending_spans = 65536;

std::size_t slot_of(std::uint32_t value, std::size_t mask) {
  return static_cast<std::size_t>((value * 0x9e3779b97f4a7c15ull) >> 20) & mask;
}

// Stable sort by a 32-bit key in three counting passes of 11 bits; a pass
// whose digit is the same for every item is skipped.
// `buffer` is working room, kept by the caller so that sorting allocates
// nothing once it is large enough.
template <class T, class Key>
void radix_sort(std::vector<T>& items, std::vector<T>& buffer, Key key) {
  buffer.resize(items.size());
  for (int shift : {0, 11, 22}) {
    std::array<std::size_t, 2049> counts{};
    for (const T& item : items) ++counts[((key(item) >> shift) & 0x7ff) + 1];
    if (std::any_of(counts.begin() + 1, counts.end(), [&](std::size_t c) { return c == items.size(); })) continue;
    for (std::size_t digit = 1; digit < counts.size(); ++digit) counts[digit] += counts[digit - 1];
    for (const T& item : items) buffer[counts[(key(item) >> shift) & 0x7ff]++] = item;
    items.swap(buffer);
  }
}

}  // namespace

void ValueCounts::add(std::uint32_t value, std::uint64_t times) {
  if (times == 0) return;
  if (count_ == 0) {
    minimum_ = maximum_ = value;
  } else {
    minimum_ = std::min(minimum_, value);
    maximum_ = std::max(maximum_, value);
  }
  count_ += times;
  runs_current_ = false;
  if (counting()) {
    insert(value, times);
    // Too many distinct values after all: a list is smaller from here on.
    if (distinct_ > first_trial_length && distinct_ * values_per_distinct > count_) stop_counting();
    return;
  }
  list_.insert(list_.end(), static_cast<std::size_t>(times), value);
  if (list_.size() >= next_trial_) start_counting();
}

void ValueCounts::absorb(ValueCounts& other) {
  if (other.counting()) {
    for (const Slot& slot : other.slots_)
      if (slot.count != 0) add(slot.value, slot.count);
  } else {
    for (std::uint32_t value : other.list_) add(value);
  }
  other.clear();
}

void ValueCounts::start_counting() {
  for (std::uint32_t value : list_) insert(value, 1);
  if (distinct_ * values_per_distinct > list_.size()) {
    next_trial_ = list_.size() < last_trial_length ? 2 * list_.size() : std::numeric_limits<std::size_t>::max();
    std::vector<Slot>().swap(slots_);
    distinct_ = 0;
    return;
  }
  std::vector<std::uint32_t>().swap(list_);
}

void ValueCounts::stop_counting() {
  list_.reserve(static_cast<std::size_t>(count_));
  for (const Slot& slot : slots_)
    for (std::uint64_t i = 0; i < slot.count; ++i) list_.push_back(slot.value);
  std::vector<Slot>().swap(slots_);
  std::vector<Slot>().swap(runs_);
  distinct_ = 0;
  next_trial_ = std::numeric_limits<std::size_t>::max();
}

void ValueCounts::insert(std::uint32_t value, std::uint64_t times) {
  if (slots_.empty() || (distinct_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = slot_of(value, mask);; slot = (slot + 1) & mask) {
    Slot& entry = slots_[slot];
    if (entry.count == 0) {
      entry = Slot{times, value};
      ++distinct_;
      return;
    }
    if (entry.value == value) {
      entry.count += times;
      return;
    }
  }
}

void ValueCounts::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  distinct_ = 0;
  for (const Slot& entry : old)
    if (entry.count != 0) insert(entry.value, entry.count);
}

std::uint32_t ValueCounts::at_rank(std::uint64_t rank) {
  if (count_ == 0 || rank >= count_) return 0;
  if (!counting()) {
    auto nth = list_.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(list_.begin(), nth, list_.end());
    return *nth;
  }
  if (!runs_current_) {
    runs_.clear();
    for (const Slot& entry : slots_)
      if (entry.count != 0) runs_.push_back(entry);
    std::sort(runs_.begin(), runs_.end(), [](const Slot& a, const Slot& b) { return a.value < b.value; });
    runs_current_ = true;
  }
  std::uint64_t seen = 0;
  for (const Slot& run : runs_) {
    seen += run.count;
    if (rank < seen) return run.value;
  }
  return runs_.back().value;  // not reached: the counts add up to count_
}

constexpr std::uint64_t empty_key = std::numeric_limits<std::uint64_t>::max();

std::size_t key_slot(std::uint64_t key, std::size_t mask) {
  key ^= key >> 31;
  key *= 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(key >> 24) & mask;
}

bool KeySet::insert(std::uint64_t key) {
  if (key == empty_key) {
    if (has_empty_key_) return false;
    has_empty_key_ = true;
    ++size_;
    return true;
  }
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = key_slot(key, mask);; slot = (slot + 1) & mask) {
    if (slots_[slot] == key) return false;
    if (slots_[slot] == empty_key) {
      slots_[slot] = key;
      ++size_;
      return true;
    }
  }
}

void KeySet::absorb(const KeySet& other) {
  if (other.has_empty_key_) insert(empty_key);
  for (std::uint64_t key : other.slots_)
    if (key != empty_key) insert(key);
}

void KeySet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, empty_key);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t key : old) {
    if (key == empty_key) continue;
    std::size_t slot = key_slot(key, mask);
    while (slots_[slot] != empty_key) slot = (slot + 1) & mask;
    slots_[slot] = key;
  }
}

void SpanUnion::add(std::uint32_t start, std::uint32_t length) {
  if (!pending_.empty()) {
    // Starting inside (or at the end of) the span added last: merging leaves
    // the union unchanged, and back-to-back samples of a tile collapse.
    Span& last = pending_.back();
    if (start >= last.start && start <= last.end()) {
      const std::uint64_t end = std::max(last.end(), std::uint64_t{start} + length);
      if (end - last.start <= std::numeric_limits<std::uint32_t>::max()) {
        last.length = static_cast<std::uint32_t>(end - last.start);
        return;
      }
    }
  }
  // Flushing only once the pending spans outnumber the merged runs keeps the
  // total work near-linear even when nothing overlaps.
  if (pending_.size() >= std::max<std::size_t>(pending_spans, merged_.size())) flush();
  pending_.push_back(Span{start, length});
}

template <class Next>
void SpanUnion::merge_runs(std::size_t count, Next next) {
  // Merge two ascending sequences, joining whatever overlaps or touches.
  scratch_.clear();
  auto append = [&](const Run& run) {
    if (!scratch_.empty() && run.start <= scratch_.back().end) {
      scratch_.back().end = std::max(scratch_.back().end, run.end);
    } else {
      scratch_.push_back(run);
    }
  };
  std::size_t m = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Run run = next();
    while (m < merged_.size() && merged_[m].start <= run.start) append(merged_[m++]);
    append(run);
  }
  for (; m < merged_.size(); ++m) append(merged_[m]);
  merged_.swap(scratch_);
}

void SpanUnion::flush() {
  if (pending_.empty()) return;
  if (pending_.size() < 4096) {
    std::sort(pending_.begin(), pending_.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  } else {
    radix_sort(pending_, sorting_, [](const Span& span) { return span.start; });
  }
  merge_runs(pending_.size(), [&, i = std::size_t{0}]() mutable {
    const Span& span = pending_[i++];
    return Run{span.start, span.end()};
  });
  pending_.clear();
}

void SpanUnion::absorb(SpanUnion& other) {
  other.flush();
  flush();
  merge_runs(other.merged_.size(), [&, i = std::size_t{0}]() mutable { return other.merged_[i++]; });
  other.clear();
}

std::uint64_t SpanUnion::length() {
  flush();
  std::uint64_t total = 0;
  for (const Run& run : merged_) total += run.end - run.start;
  return total;
}

}  // namespace tarn_profile::detail
