// The bounded heap of the longest samples against the plain reading: sort
// every candidate by the candidate order and keep the first `limit`, with
// many ties so that every tie-breaker decides somewhere; and two heaps
// merged keep what one heap over all candidates keeps.
#include "longest_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarn_profile::detail {
namespace {

std::vector<Candidate> first_of_all(std::vector<Candidate> all, std::size_t limit) {
  std::ranges::sort(all, candidate_before);
  all.resize(std::min(limit, all.size()));
  return all;
}

// Walk position (entry, index) identifies a candidate.
std::vector<std::pair<std::size_t, std::size_t>> positions(const std::vector<Candidate>& candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Candidate& candidate : candidates) out.emplace_back(candidate.entry, candidate.index);
  return out;
}

// Durations, tiles and offsets from small ranges: equal durations, equal
// tiles (a physical tile can appear in two entries) and equal offsets.
std::vector<Candidate> candidates(std::mt19937& random, std::size_t count) {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(Candidate{.tile = static_cast<std::uint32_t>(random() % 3),
                            .offset = random() % 4,
                            .duration = static_cast<std::uint32_t>(random() % 4),
                            .entry = i % 5,
                            .index = i / 5,
                            .sample = nullptr});
  }
  std::ranges::shuffle(out, random);
  return out;
}

TEST(LongestSamples, KeepsTheFirstInCandidateOrder) {
  std::mt19937 random(3);
  for (std::size_t count : {0u, 1u, 7u, 60u, 500u}) {
    const std::vector<Candidate> all = candidates(random, count);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, count, count + 10}) {
      SCOPED_TRACE(testing::Message() << count << " candidates, limit " << limit);
      LongestSamples heap(limit);
      for (const Candidate& candidate : all) heap.offer(candidate);
      EXPECT_EQ(positions(heap.take_sorted()), positions(first_of_all(all, limit)));
    }
  }
}

TEST(LongestSamples, MergedHeapsKeepWhatOneHeapKeeps) {
  std::mt19937 random(5);
  for (std::size_t limit : {1u, 4u, 50u}) {
    const std::vector<Candidate> all = candidates(random, 200);
    LongestSamples mine(limit);
    LongestSamples other(limit);
    for (std::size_t i = 0; i < all.size(); ++i) (i % 3 == 0 ? other : mine).offer(all[i]);
    mine.absorb(other);
    EXPECT_EQ(positions(mine.take_sorted()), positions(first_of_all(all, limit))) << limit;
  }
}

TEST(LongestSamples, CandidateOrder) {
  const Candidate base{.tile = 2, .offset = 10, .duration = 5, .entry = 1, .index = 1, .sample = nullptr};
  auto changed = [&](auto change) {
    Candidate candidate = base;
    change(candidate);
    return candidate;
  };
  // Each line: a candidate that comes before `base`, decided by one field.
  for (const Candidate& before : {changed([](Candidate& c) { c.duration = 6; }),
                                  changed([](Candidate& c) { c.tile = 1; c.duration = 5; }),
                                  changed([](Candidate& c) { c.offset = 9; }),
                                  changed([](Candidate& c) { c.entry = 0; c.index = 9; }),
                                  changed([](Candidate& c) { c.index = 0; })}) {
    EXPECT_TRUE(candidate_before(before, base));
    EXPECT_FALSE(candidate_before(base, before));
  }
  EXPECT_FALSE(candidate_before(base, base));
}

}  // namespace
}  // namespace tarn_profile::detail
