// The shortest-number writers against fmt itself: the same text for values
// at every boundary of the layouts (whole numbers, leading zeros after the
// point, the switch to exponent notation), for random doubles of every
// magnitude and for the trace export's microsecond grid; and the cache
// giving back each value's own text when values collide in its table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export_internal/shortest_number.h"

namespace tarn_profile::export_internal {
namespace {

std::string shortest(double value) {
  char text[shortest_number_room];
  return std::string(text, write_shortest(text, value));
}

std::string cached(ShortestNumberCache& cache, double value) {
  char text[shortest_number_room];
  return std::string(text, cache.write(text, value));
}

TEST(ShortestNumber, WritesWhatFmtWrites) {
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {
      0.0, -0.0, 1.0, 5.0, 10.0, 100.0, 1e15, 9999999999999998.0, 1e16, 1.5e16, 1e17, 1e300,
      0.1, 0.5, 1.5, 123.456, 397.63297271728516, 0.35297298431396484, 1.1059465408325195,
      1e-4, 0.00012345, 9.5367431640625e-07, 0.00099, 1e-5, 0.000099999, std::ldexp(1.0, -20), std::ldexp(3.0, -21),
      4503599627370495.5, 4503599627370496.0, 123456789012345.67, std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(), std::nextafter(1.0, 2.0),
      std::nextafter(1e-4, 0.0), std::nextafter(1e16, 0.0), -1.0, -0.001, infinity, -infinity,
      std::numeric_limits<double>::quiet_NaN()};
  for (double value : values) EXPECT_EQ(shortest(value), fmt::format("{}", value)) << fmt::format("{}", value);
}

TEST(ShortestNumber, RandomValuesOfEveryMagnitudeAndTheMicrosecondGrid) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200'000; ++i) {
    // Any bit pattern (every exponent, NaNs and infinities among them).
    const double any = std::bit_cast<double>(random());
    ASSERT_EQ(shortest(any), fmt::format("{}", any)) << std::bit_cast<std::uint64_t>(any);
    // Multiples of 2^-20 µs below 2^52 units, as the trace export's times are.
    const double grid = std::ldexp(static_cast<double>(random() >> (12 + random() % 52)), -20);
    ASSERT_EQ(shortest(grid), fmt::format("{}", grid)) << grid;
  }
}

TEST(ShortestNumberCache, EachValueGetsItsOwnTextThroughCollisions) {
  // Far more distinct values than the table has entries, repeated, so that
  // entries are both reused and overwritten.
  ShortestNumberCache cache;
  std::mt19937_64 random(7);
  std::vector<double> values;
  for (int i = 0; i < 5000; ++i) values.push_back(std::ldexp(static_cast<double>(random() % 100'000), -20));
  for (int round = 0; round < 3; ++round)
    for (double value : values) ASSERT_EQ(cached(cache, value), fmt::format("{}", value)) << value;
  EXPECT_EQ(cached(cache, 0.0), "0");
  EXPECT_EQ(cached(cache, -0.0), "-0");
}

}  // namespace
}  // namespace tarn_profile::export_internal
