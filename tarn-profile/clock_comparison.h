// How amounts of cycles from two runs compare, given each run's clock rate:
// the rule that the comparison of reports (diff.h) and the comparison of
// phases (phase_comparison.h) share.
//
// Cycles are compared as they are, unless both clock rates are known and
// differ: then each side's cycles are turned into time at its own clock,
// and a change is only known in milliseconds. A clock rate of 0 is
// unknown, so a side without one has no time to compare.
//
// Relative changes are computed by cross-multiplying rather than dividing
// first: with equal clocks, (new − base) × 100 / base is then exact
// wherever the true result is representable, so a change of exactly 10 %
// is 10 and not 10.000000000000002.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_profile {

// What work is compared in.
enum class DiffMeasure { Cycles, Time };

// "cycles" or "time".
std::string_view measure_name(DiffMeasure measure);

// A change from a base amount of cycles to a new one.
struct CycleChange {
  // New minus base; absent when compared in time.
  std::optional<std::int64_t> cycles;
  // New minus base in milliseconds; when compared in cycles, the change of
  // cycles at the shared clock, 0 when the clocks differ or are unknown.
  double ms = 0.0;
  // Relative to the base, in per cent; absent when the base is 0.
  std::optional<double> percent;
};

class ClockComparison {
 public:
  ClockComparison(std::uint64_t base_clock_hz, std::uint64_t current_clock_hz);

  DiffMeasure measure() const { return in_time_ ? DiffMeasure::Time : DiffMeasure::Cycles; }

  // What each side's cycles are divided by to be comparable: 1 in cycles,
  // the side's own clock in time.
  long double base_scale() const { return in_time_ ? static_cast<long double>(base_clock_) : 1.0L; }
  long double current_scale() const { return in_time_ ? static_cast<long double>(current_clock_) : 1.0L; }

  // current − base in milliseconds (CycleChange::ms).
  double change_ms(std::uint64_t base_cycles, std::uint64_t current_cycles) const;

  // The whole change from `base_cycles` to `current_cycles`.
  CycleChange change(std::uint64_t base_cycles, std::uint64_t current_cycles) const;

  // The per cent by which current_amount / current_scale exceeds
  // base_amount / base_scale; absent when base_amount is 0. A scale is what
  // an amount of cycles is divided by: the clock rate when compared in time,
  // times the invocation count when comparing per invocation. Scales are
  // never 0 (an unknown clock is never a scale), and a base that still
  // comes out as 0 gives no percentage rather than an infinite one.
  static std::optional<double> change_percent(std::uint64_t base_amount, long double base_scale,
                                              std::uint64_t current_amount, long double current_scale);

 private:
  std::uint64_t base_clock_;
  std::uint64_t current_clock_;
  bool in_time_;
  // The one clock a change of cycles converts at: none (0) when the clocks
  // differ or are unknown.
  std::uint64_t change_clock_;
};

}  // namespace tarn_profile
