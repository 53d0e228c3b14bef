// --from T and --to T: a window of time from the report's start, as
// profile-query counts offsets, for the commands that keep only the samples
// in it (profile-render, profile-export). T is a whole number of cycles, or
// a time with a unit (ns, us or ms) that the report's clock turns into
// cycles. The window is [from, to); a sample that overlaps it is kept whole
// (tarn_profile::CycleWindow).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "tarn_profile.h"

namespace tarn_stack {

class ArgumentRegistry;

enum class OffsetUnit { Cycles, Nanoseconds, Microseconds, Milliseconds };

// One end of the window as typed: digits / 10^decimals of the unit, kept
// as integers so that 0.2us is exactly 300 cycles at 1.5 GHz.
struct TimeOffset {
  std::uint64_t digits = 0;
  unsigned decimals = 0;  // 0 for cycles, which are whole
  OffsetUnit unit = OffsetUnit::Cycles;
  std::string text;  // as typed, for messages

  bool operator==(const TimeOffset&) const = default;
};

struct TimeWindowOptions {
  std::optional<TimeOffset> from;
  std::optional<TimeOffset> to;
};

// "1500" (cycles), "2.5us", "40ns", "1ms": a non-negative number, whole
// without a unit.
std::expected<TimeOffset, std::string> parse_time_offset(std::string_view text);

void add_time_window(ArgumentRegistry& arguments, TimeWindowOptions& window);

// The window in cycles of a report with clock rate `clock_hz`; none when
// neither end is given. A time is rounded outwards to whole cycles (the
// start down, the end up). Fails when a time is given and the clock is
// unknown (0), and when the window is empty.
std::expected<std::optional<tarn_profile::CycleWindow>, tarn_support::Error> cycle_window(
    const TimeWindowOptions& window, std::uint64_t clock_hz);

}  // namespace tarn_stack
