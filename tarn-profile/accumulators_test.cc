#include "accumulators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarn_profile::detail {
namespace {

// Ranks worth checking in a list of `count` values: the ends, the middle and
// the percentile positions the queries ask for.
std::vector<std::uint64_t> ranks_of(std::uint64_t count) {
  if (count == 0) return {};
  return {0, count - 1, count / 2, 50 * (count - 1) / 100, 95 * (count - 1) / 100, (count - 1) / 3};
}

struct ValueCase {
  std::string name;
  std::vector<std::uint32_t> values;
};

std::vector<ValueCase> value_cases() {
  std::mt19937 random(7);
  std::vector<ValueCase> cases;
  cases.push_back({"one value", {42}});
  cases.push_back({"extremes", {0xffffffffu, 0, 0xffffffffu, 7}});
  auto generate = [&](std::string name, std::size_t count, auto next) {
    ValueCase c{std::move(name), {}};
    for (std::size_t i = 0; i < count; ++i) c.values.push_back(next(i));
    cases.push_back(std::move(c));
  };
  // Clustered durations, as real profiles have: counted by value.
  generate("clustered", 200000, [&](std::size_t i) { return 2000 + 300 * static_cast<std::uint32_t>(i % 4) + random() % 200; });
  // Just under and at the point where the accumulator decides.
  generate("trial minus one", 4095, [&](std::size_t) { return static_cast<std::uint32_t>(random() % 50); });
  generate("trial exactly", 4096, [&](std::size_t) { return static_cast<std::uint32_t>(random() % 50); });
  // Never repeating: kept as a list.
  generate("distinct", 50000, [&](std::size_t) { return static_cast<std::uint32_t>(random()); });
  // Repetitive first, then every value new: switches from counting to a list.
  generate("repetitive then distinct", 120000, [&](std::size_t i) {
    return i < 20000 ? static_cast<std::uint32_t>(i % 10) : static_cast<std::uint32_t>(random());
  });
  // One value that dominates, and a few outliers at both ends.
  generate("dominant", 100000, [&](std::size_t i) {
    return i % 997 == 0 ? static_cast<std::uint32_t>(random()) : 1234u;
  });
  return cases;
}

TEST(ValueCounts, OrderStatisticsMatchASortedList) {
  for (const ValueCase& c : value_cases()) {
    SCOPED_TRACE(c.name);
    ValueCounts counts;
    for (std::uint32_t value : c.values) counts.add(value);
    std::vector<std::uint32_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(counts.count(), sorted.size());
    EXPECT_EQ(counts.minimum(), sorted.front());
    EXPECT_EQ(counts.maximum(), sorted.back());
    for (std::uint64_t rank : ranks_of(sorted.size())) EXPECT_EQ(counts.at_rank(rank), sorted[rank]) << "rank " << rank;
  }
}

TEST(ValueCounts, AddingAfterAskingStillCountsEverything) {
  ValueCounts counts;
  std::vector<std::uint32_t> values;
  std::mt19937 random(3);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 30000; ++i) {
      values.push_back(static_cast<std::uint32_t>(random() % (round == 3 ? 1000000 : 300)));
      counts.add(values.back());
    }
    std::vector<std::uint32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint64_t rank : ranks_of(sorted.size())) EXPECT_EQ(counts.at_rank(rank), sorted[rank]);
  }
}

TEST(ValueCounts, EmptyAndCleared) {
  ValueCounts counts;
  EXPECT_EQ(counts.count(), 0u);
  EXPECT_EQ(counts.at_rank(0), 0u);
  counts.add(5);
  counts.clear();
  EXPECT_EQ(counts.count(), 0u);
  EXPECT_EQ(counts.maximum(), 0u);
}

TEST(KeySet, CountsDistinctKeysIncludingTheExtremes) {
  KeySet keys;
  std::set<std::uint64_t> expected;
  std::mt19937_64 random(9);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t key = i % 3 == 0 ? random() % 5000 : random();
    if (i % 1000 == 0) key = ~std::uint64_t{0};  // the largest key, repeated
    if (i % 777 == 0) key = 0;
    EXPECT_EQ(keys.insert(key), expected.insert(key).second) << key;
  }
  EXPECT_EQ(keys.size(), expected.size());
}

using Interval = std::pair<std::uint64_t, std::uint64_t>;

std::uint64_t naive_union(std::vector<Interval> intervals) {
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t total = 0;
  std::uint64_t start = 0, end = 0;
  bool open = false;
  for (const auto& [s, e] : intervals) {
    if (open && s <= end) {
      end = std::max(end, e);
      continue;
    }
    if (open) total += end - start;
    start = s;
    end = e;
    open = true;
  }
  return open ? total + (end - start) : 0;
}

TEST(SpanUnion, LengthMatchesSortingEveryInterval) {
  std::mt19937 random(11);
  struct Case {
    std::string name;
    std::size_t count;
    std::uint32_t spread;      // starts drawn below this
    std::uint32_t max_length;  // lengths drawn up to this
  };
  const Case cases[] = {
      {"heavily overlapping", 300000, 1000000, 5000},
      {"mostly disjoint", 300000, 0xffffffffu, 200},  // many flushes with a growing merged list
      {"zero and tiny lengths", 100000, 100000, 2},
      {"near the top of the axis", 50000, 0xffffffffu, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanUnion spans;
    std::vector<Interval> intervals;
    for (std::size_t i = 0; i < c.count; ++i) {
      std::uint32_t start = static_cast<std::uint32_t>(random() % (std::uint64_t{c.spread} + 1));
      std::uint32_t length = static_cast<std::uint32_t>(random() % (std::uint64_t{c.max_length} + 1));
      spans.add(start, length);
      intervals.emplace_back(start, std::uint64_t{start} + length);
    }
    EXPECT_EQ(spans.length(), naive_union(intervals));
  }
}

TEST(SpanUnion, TileRunsInTimeOrder) {
  // Back-to-back and overlapping samples of several tiles, each tile in
  // time order, as a query adds them; asked part way and at the end.
  SpanUnion spans;
  std::vector<Interval> intervals;
  std::mt19937 random(5);
  for (int tile = 0; tile < 200; ++tile) {
    std::uint64_t cycle = 0xfff00000u - 1000u * static_cast<std::uint32_t>(tile % 7);
    for (int sample = 0; sample < 500; ++sample) {
      std::uint32_t length = static_cast<std::uint32_t>(random() % 3000);
      std::uint32_t start = static_cast<std::uint32_t>(cycle);
      if (sample % 3 != 0) {
        spans.add(start, length);
        intervals.emplace_back(start, std::uint64_t{start} + length);
      }
      cycle += length - (sample % 5 == 0 ? std::min<std::uint32_t>(length, 100) : 0);  // some overlap
    }
    if (tile == 100) {
      EXPECT_EQ(spans.length(), naive_union(intervals));
    }
  }
  EXPECT_EQ(spans.length(), naive_union(intervals));
}

TEST(SpanUnion, MergedLengthBeyondThirtyTwoBits) {
  SpanUnion spans;
  spans.add(0, 0xffffffffu);
  spans.add(0xfffffff0u, 0xffffffffu);  // starts inside the first; the join exceeds 32 bits
  spans.add(5, 10);
  EXPECT_EQ(spans.length(), 0xfffffff0ull + 0xffffffffull);
}

}  // namespace
}  // namespace tarn_profile::detail
