// The ends of a window of time as typed, and the window in cycles: times
// turned into cycles exactly and rounded outwards, the errors of an
// unknown clock and of an empty window.
#include "time_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarn_stack {
namespace {

TEST(TimeWindow, ParsesCyclesAndTimes) {
  struct Case {
    std::string_view text;
    std::uint64_t digits;
    unsigned decimals;
    OffsetUnit unit;
  };
  for (const Case& c : {Case{"1500", 1500, 0, OffsetUnit::Cycles}, Case{"0", 0, 0, OffsetUnit::Cycles},
                        Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), 0, OffsetUnit::Cycles},
                        Case{"2.5us", 25, 1, OffsetUnit::Microseconds}, Case{"40ns", 40, 0, OffsetUnit::Nanoseconds},
                        Case{"0.0004ms", 4, 4, OffsetUnit::Milliseconds}, Case{"007us", 7, 0, OffsetUnit::Microseconds}}) {
    auto offset = parse_time_offset(c.text);
    ASSERT_TRUE(offset.has_value()) << c.text << ": " << offset.error();
    EXPECT_EQ(offset->digits, c.digits) << c.text;
    EXPECT_EQ(offset->decimals, c.decimals) << c.text;
    EXPECT_EQ(offset->unit, c.unit) << c.text;
    EXPECT_EQ(offset->text, c.text);
  }
  for (std::string_view bad : {"", "us", "1.5", "-3", "+3", "3s", "3 us", "1.us", ".5us", "1e3", "0x10", "5usms",
                               "1.0000000000000000001us", "18446744073709551616"}) {
    EXPECT_FALSE(parse_time_offset(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_time_offset("18446744073709551616").error(), "number too large to fit in target type");
}

// The window of `from` and `to` (empty for an end not given) at `clock_hz`.
std::expected<std::optional<tarn_profile::CycleWindow>, tarn_support::Error> window(std::string_view from,
                                                                                    std::string_view to,
                                                                                    std::uint64_t clock_hz) {
  TimeWindowOptions options;
  if (!from.empty()) options.from = parse_time_offset(from).value();
  if (!to.empty()) options.to = parse_time_offset(to).value();
  return cycle_window(options, clock_hz);
}

TEST(TimeWindow, TimesBecomeCyclesRoundedOutwards) {
  constexpr auto open = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view from, to;
    std::uint64_t clock_hz;
    std::uint64_t cycles_from, cycles_to;
  };
  for (const Case& c : {
           // 0.2 us at 1.5 GHz is 300 cycles exactly, not 300.00000000000006.
           Case{"", "0.2us", 1'500'000'000, 0, 300},
           Case{"0.2us", "", 1'500'000'000, 300, open},
           // 1 ns at 1.85 GHz is 1.85 cycles: the start down, the end up.
           Case{"1ns", "1ns", 1'850'000'000, 1, 2},
           Case{"1ms", "2ms", 1'000'000'000, 1'000'000, 2'000'000},
           Case{"10", "20", 0, 10, 20},  // cycles need no clock
           Case{"", "18446744073709551615ms", 1'000'000'000, 0, open},  // beyond 64 bits: open
       }) {
    auto cycles = window(c.from, c.to, c.clock_hz);
    ASSERT_TRUE(cycles.has_value()) << c.from << " " << c.to;
    ASSERT_TRUE(cycles->has_value());
    EXPECT_EQ((*cycles)->from, c.cycles_from) << c.from << " " << c.to;
    EXPECT_EQ((*cycles)->to, c.cycles_to) << c.from << " " << c.to;
  }
  EXPECT_FALSE(window("", "", 1000).value().has_value()) << "no window when neither end is given";
}

TEST(TimeWindow, UnknownClocksAndEmptyWindowsAreErrors) {
  EXPECT_EQ(window("5us", "", 0).error().text,
            "--from 5us is a time, but the report's clock rate is unknown: give it in cycles");
  EXPECT_EQ(window("5", "1ms", 0).error().text,
            "--to 1ms is a time, but the report's clock rate is unknown: give it in cycles");
  EXPECT_EQ(window("300", "300", 1000).error().text, "the window is empty: --from 300 is not before --to 300");
  EXPECT_EQ(window("", "0", 1000).error().text, "the window is empty: --from 0 is not before --to 0");
  // Rounded outwards, a window that is not empty in time stays not empty.
  EXPECT_TRUE(window("1ns", "1.5ns", 1'000'000'000).has_value());
}

}  // namespace
}  // namespace tarn_stack
