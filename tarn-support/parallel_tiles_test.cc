/*
 * Checks that for_each_tile visits every tile once, returns the lowest refused tile and passes
 * exceptions on, each with one thread and with two. The visit counters are atomic because both
 * workers may be in the lambda at once.
 */
#include "parallel_tiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace tarn_support {
namespace {

TEST(ForEachTile, EveryTileOnceOnEitherThreadCount) {
  for (bool two : {false, true}) {
    // 1000 / 64 gives chunks of 15 with a shorter last one, and 63 / 64 is 0, raised to 1.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << "two=" << two << " count=" << count);
      std::vector<std::atomic<int>> visits(count);
      std::atomic<int> workers_seen[2] = {0, 0};
      EXPECT_EQ(for_each_tile(count, two, [&](unsigned worker, std::size_t tile) {
                  ++visits[tile];
                  ++workers_seen[worker];
                  return true;
                }),
                count);
      for (std::size_t t = 0; t < count; ++t) EXPECT_EQ(visits[t].load(), 1) << t;
      if (!two) {
        EXPECT_EQ(workers_seen[1].load(), 0);
      }
    }
  }
}

TEST(ForEachTile, StopsAtTheLowestRefusedTileWithEveryEarlierTileDone) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two);
    // 640 tiles make chunks of 640 / 64 = 10. Both refusals can occur in one run when the workers
    // hold different chunks, and the lower tile must still be returned.
    std::vector<std::atomic<int>> visits(640);
    const std::size_t stopped = for_each_tile(visits.size(), two, [&](unsigned, std::size_t tile) {
      ++visits[tile];
      return tile != 300 && tile != 500;
    });
    EXPECT_EQ(stopped, 300u);
    for (std::size_t t = 0; t <= 300; ++t) EXPECT_EQ(visits[t].load(), 1) << t;
  }
}

TEST(ForEachTile, ExceptionsReachTheCaller) {
  for (bool two : {false, true}) {
    EXPECT_THROW(for_each_tile(200, two,
                               [](unsigned, std::size_t tile) {
                                 if (tile == 150) throw std::runtime_error("tile 150");
                                 return true;
                               }),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace tarn_support
