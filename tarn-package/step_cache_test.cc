// StepCache and StepFacts: every entry found again through growth and hash
// collisions, the crowding bound counting only equal hashes, the successor
// and position guesses, and StepFacts giving each key its one value even
// when the guess names another key.
#include "step_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tarn_package {
namespace {

constexpr std::uint32_t none = StepCache::none;

TEST(StepCache, FindsEveryEntryThroughGrowthAndCollisions) {
  StepCache cache;
  EXPECT_EQ(cache.find(5, [](std::uint32_t) { return true; }), none) << "an empty cache finds nothing";

  // Hashes that repeat (many entries per hash), hashes that differ only
  // above the slot bits (one probe chain), and plain distinct ones.
  std::vector<std::uint64_t> hashes;
  for (std::uint64_t i = 0; i < 300; ++i) hashes.push_back(i % 7);
  for (std::uint64_t i = 0; i < 300; ++i) hashes.push_back((i + 1) << 32 | 5);
  for (std::uint64_t i = 0; i < 300; ++i) hashes.push_back(i * 0x9e3779b97f4a7c15ull);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(cache.add(hashes[i]), i) << "entries are numbered densely in order";
    EXPECT_EQ(cache.size(), i + 1);
  }
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    std::uint32_t found = cache.find(hashes[i], [&](std::uint32_t entry) { return entry == i; });
    ASSERT_EQ(found, i) << "entry " << i;
  }
  // The predicate is asked only about entries with the very hash.
  bool asked_about_other_hash = false;
  EXPECT_EQ(cache.find(std::uint64_t{301} << 32 | 5,
                       [&](std::uint32_t) { return asked_about_other_hash = true; }),
            none);
  EXPECT_FALSE(asked_about_other_hash);
  EXPECT_EQ(cache.find(3, [](std::uint32_t) { return false; }), none);
}

TEST(StepCache, CrowdedCountsOnlyEntriesWithTheSameHash) {
  StepCache cache;
  EXPECT_FALSE(cache.crowded(5));
  // 69 and 133 land in the same probe chain as 5 while the table is small.
  for (std::uint64_t neighbour : {69u, 133u, 197u, 69u}) cache.add(neighbour);
  for (int i = 0; i < 3; ++i) cache.add(5);
  EXPECT_FALSE(cache.crowded(5));
  EXPECT_TRUE(cache.crowded(5, 3));
  EXPECT_TRUE(cache.crowded(69, 2));
  EXPECT_FALSE(cache.crowded(133, 2));
  cache.add(5);
  EXPECT_TRUE(cache.crowded(5));
  // Growing the table keeps the count.
  for (std::uint64_t i = 1000; i < 1200; ++i) cache.add(i);
  EXPECT_TRUE(cache.crowded(5));
  EXPECT_FALSE(cache.crowded(5, 5));
}

TEST(StepCache, SuccessorAndPositionGuesses) {
  StepCache cache;
  const std::uint32_t a = cache.add(1), b = cache.add(2), c = cache.add(3), d = cache.add(4);
  EXPECT_EQ(cache.successor_guess(), none);
  cache.visit(a);
  EXPECT_EQ(cache.successor_guess(), none) << "a has not been followed yet";
  cache.visit(b);
  cache.visit(c);

  cache.restart();
  EXPECT_EQ(cache.successor_guess(), none) << "a new tile has no predecessor";
  cache.visit(a);
  EXPECT_EQ(cache.successor_guess(), b);
  cache.visit(b);
  EXPECT_EQ(cache.successor_guess(), c);
  cache.visit(d);  // b is followed by d this time
  cache.restart();
  cache.visit(a);
  cache.visit(b);
  EXPECT_EQ(cache.successor_guess(), d) << "the latest successor wins";
  // restart() does not link the last entry of one tile to the first of the next.
  cache.restart();
  cache.visit(c);
  EXPECT_EQ(cache.successor_guess(), none);

  EXPECT_EQ(cache.position_guess(0), none);
  cache.note_position(0, a);
  cache.note_position(5, c);
  EXPECT_EQ(cache.position_guess(0), a);
  EXPECT_EQ(cache.position_guess(5), c);
  EXPECT_EQ(cache.position_guess(3), none);
  EXPECT_EQ(cache.position_guess(6), none);
  EXPECT_EQ(cache.position_guess(1u << 30), none);
  cache.note_position(5, d);
  EXPECT_EQ(cache.position_guess(5), d);
}

// Tiles that walk the same keys in different orders: wherever the guess
// names another key, the key's own value still comes back, made once.
TEST(StepFacts, OneValuePerKeyMadeOnce) {
  std::array<int, 6> steps{};
  StepFacts<int> facts;
  int made = 0;
  const std::vector<std::vector<int>> tiles = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 2, 1, 3}, {3, 0, 4, 1, 5}, {5, 5, 0}};
  std::array<int, 6> value_of{};
  value_of.fill(-1);
  for (const auto& order : tiles) {
    facts.restart();
    for (int key : order) {
      int& value = facts.find_or_insert(&steps[key], [&] { return made++; });
      if (value_of[key] < 0) value_of[key] = value;
      ASSERT_EQ(value, value_of[key]) << "key " << key;
    }
  }
  EXPECT_EQ(made, 6);
  // The values were made in first-seen order of the keys.
  EXPECT_EQ(value_of, (std::array<int, 6>{0, 1, 2, 3, 4, 5}));
  // The reference is the stored value itself.
  facts.restart();
  facts.find_or_insert(&steps[4], [] { return -1; }) = 40;
  EXPECT_EQ(facts.find_or_insert(&steps[4], [] { return -1; }), 40);
}

}  // namespace
}  // namespace tarn_package
