// The bounded list of the longest samples against the plain reading: sort
// every candidate by the candidate order and keep the first `limit`, with
// many ties so that every tie-breaker decides somewhere; and two lists
// merged (both when everything fits and when it does not) keep what one
// list over all candidates keeps.
#include "longest_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarn_profile::detail {
namespace {

std::vector<ChosenSample> first_of_all(std::vector<ChosenSample> all, std::size_t limit) {
  std::ranges::sort(all, candidate_before);
  all.resize(std::min(limit, all.size()));
  return all;
}

// The samples the candidates point at: candidate i points at samples[i],
// so within one tile entry a later index is a later address, as in a tile.
const std::vector<CycleSample> samples(1000);

// A candidate's sample identifies it.
std::vector<const CycleSample*> identities(const std::vector<ChosenSample>& candidates) {
  std::vector<const CycleSample*> out;
  for (const ChosenSample& candidate : candidates) out.push_back(candidate.sample);
  return out;
}

// Durations, tiles and offsets from small ranges: equal durations, equal
// tiles (a physical tile can appear in two entries) and equal offsets.
// Their samples are samples[first], samples[first + 1], ...
std::vector<ChosenSample> candidates(std::mt19937& random, std::size_t count, std::size_t first = 0) {
  std::vector<ChosenSample> out;
  for (std::size_t i = first; i < first + count; ++i) {
    out.push_back(ChosenSample{.sample = &samples.at(i),
                               .physical_tile = static_cast<std::uint32_t>(random() % 3),
                               .duration = static_cast<std::uint32_t>(random() % 4),
                               .offset = static_cast<std::uint32_t>(random() % 4),
                               .tile_entry = static_cast<std::uint32_t>(i % 5)});
  }
  std::ranges::shuffle(out, random);
  return out;
}

TEST(LongestSamples, KeepsTheFirstInCandidateOrder) {
  std::mt19937 random(3);
  for (std::size_t count : {0u, 1u, 7u, 60u, 500u}) {
    const std::vector<ChosenSample> all = candidates(random, count);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, count, count + 10}) {
      SCOPED_TRACE(testing::Message() << count << " candidates, limit " << limit);
      LongestSamples heap(limit);
      for (const ChosenSample& candidate : all) heap.offer(candidate);
      EXPECT_EQ(identities(heap.take_sorted()), identities(first_of_all(all, limit)));
    }
  }
}

TEST(LongestSamples, MergedListsKeepWhatOneListKeeps) {
  std::mt19937 random(5);
  // 200 candidates, a third of them in one list: limits below, at and
  // above what either list and both together hold.
  for (std::size_t limit : {0u, 1u, 4u, 50u, 67u, 133u, 150u, 200u, 300u}) {
    const std::vector<ChosenSample> all = candidates(random, 200);
    LongestSamples mine(limit);
    LongestSamples other(limit);
    for (std::size_t i = 0; i < all.size(); ++i) (i % 3 == 0 ? other : mine).offer(all[i]);
    mine.absorb(other);
    // What the merged list keeps still takes offers rightly.
    const std::vector<ChosenSample> more = candidates(random, 40, 200);
    for (const ChosenSample& candidate : more) mine.offer(candidate);
    std::vector<ChosenSample> everything = all;
    everything.insert(everything.end(), more.begin(), more.end());
    EXPECT_EQ(identities(mine.take_sorted()), identities(first_of_all(everything, limit))) << limit;
    EXPECT_TRUE(other.take_sorted().empty()) << limit;
  }
}

TEST(LongestSamples, CandidateOrder) {
  const ChosenSample base{.sample = &samples[1], .physical_tile = 2, .duration = 5, .offset = 10, .tile_entry = 1};
  auto changed = [&](auto change) {
    ChosenSample candidate = base;
    change(candidate);
    return candidate;
  };
  // Each line: a candidate that comes before `base`, decided by one field.
  for (const ChosenSample& before : {changed([](ChosenSample& c) { c.duration = 6; }),
                                     changed([](ChosenSample& c) { c.physical_tile = 1; c.duration = 5; }),
                                     changed([](ChosenSample& c) { c.offset = 9; }),
                                     changed([](ChosenSample& c) { c.tile_entry = 0; c.sample = &samples[9]; }),
                                     changed([](ChosenSample& c) { c.sample = &samples[0]; })}) {
    EXPECT_TRUE(candidate_before(before, base));
    EXPECT_FALSE(candidate_before(base, before));
  }
  EXPECT_FALSE(candidate_before(base, base));
}

}  // namespace
}  // namespace tarn_profile::detail
