// ClockComparison: changes of cycles between two runs at their clock rates.
// Tested through the comparisons that use it (diff_test.cc,
// phase_comparison_test.cc).
#include "clock_comparison.h"

#include "query.h"

namespace tarn_profile {

std::string_view measure_name(DiffMeasure measure) { return measure == DiffMeasure::Time ? "time" : "cycles"; }

// Two clocks of 0 also count as equal, and change_clock_ is then 0, which means none. With clocks
// 1000 and 0 the work is compared in cycles and change_ms gives 0.
ClockComparison::ClockComparison(std::uint64_t base_clock_hz, std::uint64_t current_clock_hz)
    : base_clock_(base_clock_hz),
      current_clock_(current_clock_hz),
      in_time_(base_clock_hz != 0 && current_clock_hz != 0 && base_clock_hz != current_clock_hz),
      change_clock_(base_clock_hz == current_clock_hz ? base_clock_hz : 0) {}

// In cycles the difference of the cycles is converted, which gives 0.0001
// and not 0.00010000000000000005.
double ClockComparison::change_ms(std::uint64_t base_cycles, std::uint64_t current_cycles) const {
  if (in_time_) return cycles_to_ms(current_cycles, current_clock_) - cycles_to_ms(base_cycles, base_clock_);
  if (change_clock_ == 0) return 0.0;  // not -0.0 for a loss
  return current_cycles >= base_cycles ? cycles_to_ms(current_cycles - base_cycles, change_clock_)
                                       : -cycles_to_ms(base_cycles - current_cycles, change_clock_);
}

// Each amount is cast to signed before the subtraction so that a drop comes out negative. This
// relies on both amounts fitting in 63 bits.
CycleChange ClockComparison::change(std::uint64_t base_cycles, std::uint64_t current_cycles) const {
  CycleChange result;
  if (!in_time_) result.cycles = static_cast<std::int64_t>(current_cycles) - static_cast<std::int64_t>(base_cycles);
  result.ms = change_ms(base_cycles, current_cycles);
  result.percent = change_percent(base_cycles, base_scale(), current_cycles, current_scale());
  return result;
}

std::optional<double> ClockComparison::change_percent(std::uint64_t base_amount, long double base_scale,
                                                      std::uint64_t current_amount, long double current_scale) {
  // A base of 0 has no percentage even when the current amount is 0 too, so callers must handle
  // the absent value themselves.
  if (base_amount == 0) return std::nullopt;
  // Each amount is multiplied by the other side's scale. For 100 cycles at 1000 Hz against 150 at
  // 2000 Hz, current is 150000 and base 200000, so the change is -25 %.
  const long double current = static_cast<long double>(current_amount) * base_scale;
  const long double base = static_cast<long double>(base_amount) * current_scale;
  if (base == 0) return std::nullopt;
  return static_cast<double>((current - base) * 100.0L / base);
}

}  // namespace tarn_profile
