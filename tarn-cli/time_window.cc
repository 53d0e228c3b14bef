// Parsing an end of the window, and turning both into cycles with the
// report's clock. A time is a decimal fraction of its unit, and cycles =
// digits * clock / (10^decimals * units per second) is computed on 128-bit
// integers, so the rounding outwards only ever moves a cycle count that is
// not whole.
#include "time_window.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "argument_registry.h"

namespace tarn_stack {
namespace {

__extension__ using Wide = unsigned __int128;

struct Unit {
  std::string_view suffix;
  OffsetUnit unit;
  std::uint64_t per_second;
};

constexpr Unit time_units[] = {{"ns", OffsetUnit::Nanoseconds, 1'000'000'000},
                               {"us", OffsetUnit::Microseconds, 1'000'000},
                               {"ms", OffsetUnit::Milliseconds, 1'000}};

// More decimals than a cycle of a clock of up to 10 GHz needs, but few
// enough that 10^decimals * units per second fits 128 bits.
constexpr unsigned most_decimals = 18;

constexpr std::string_view offset_expected =
    "expected a whole number of cycles, or a time with a unit: ns, us or ms (such as 2.5us)";

// The end `offset` in cycles; `round_up` for the end of the window.
std::uint64_t to_cycles(const TimeOffset& offset, std::uint64_t clock_hz, bool round_up) {
  if (offset.unit == OffsetUnit::Cycles) return offset.digits;
  Wide denominator = 1;
  for (const Unit& unit : time_units)
    if (unit.unit == offset.unit) denominator = unit.per_second;
  for (unsigned i = 0; i < offset.decimals; ++i) denominator *= 10;
  const Wide numerator = static_cast<Wide>(offset.digits) * clock_hz;
  const Wide cycles = numerator / denominator + (round_up && numerator % denominator != 0 ? 1 : 0);
  return cycles > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(cycles);
}

}  // namespace

std::expected<TimeOffset, std::string> parse_time_offset(std::string_view text) {
  TimeOffset offset;
  offset.text = std::string(text);
  std::string_view number = text;
  for (const Unit& unit : time_units) {
    if (text.ends_with(unit.suffix)) {
      offset.unit = unit.unit;
      number.remove_suffix(unit.suffix.size());
    }
  }
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  const bool all_digits = std::ranges::all_of(whole, [](char c) { return c >= '0' && c <= '9'; }) &&
                          std::ranges::all_of(fraction, [](char c) { return c >= '0' && c <= '9'; });
  if (whole.empty() || !all_digits || (point != std::string_view::npos && fraction.empty()) ||
      (offset.unit == OffsetUnit::Cycles && point != std::string_view::npos) || fraction.size() > most_decimals)
    return std::unexpected(std::string(offset_expected));
  for (char c : std::string(whole) + std::string(fraction)) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (offset.digits > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected("number too large to fit in target type");
    offset.digits = offset.digits * 10 + digit;
  }
  offset.decimals = static_cast<unsigned>(fraction.size());
  return offset;
}

void add_time_window(ArgumentRegistry& arguments, TimeWindowOptions& window) {
  arguments.option("--from", "T", window.from,
                   "Keep only samples that end after this offset from the report's start: cycles, or a time "
                   "such as 2.5us (ns, us, ms)",
                   parse_time_offset);
  arguments.option("--to", "T", window.to,
                   "Keep only samples that start before this offset from the report's start: cycles, or a "
                   "time such as 40ms (ns, us, ms)",
                   parse_time_offset);
}

std::expected<std::optional<tarn_profile::CycleWindow>, tarn_support::Error> cycle_window(
    const TimeWindowOptions& window, std::uint64_t clock_hz) {
  if (!window.from && !window.to) return std::nullopt;
  for (const auto* end : {&window.from, &window.to}) {
    if (*end && (*end)->unit != OffsetUnit::Cycles && clock_hz == 0)
      return std::unexpected(tarn_support::Error(
          fmt::format("{} {} is a time, but the report's clock rate is unknown: give it in cycles",
                      end == &window.from ? "--from" : "--to", (*end)->text)));
  }
  tarn_profile::CycleWindow cycles;
  if (window.from) cycles.from = to_cycles(*window.from, clock_hz, false);
  if (window.to) cycles.to = to_cycles(*window.to, clock_hz, true);
  if (window.to && cycles.from >= cycles.to)
    return std::unexpected(tarn_support::Error(
        fmt::format("the window is empty: --from {} is not before --to {}", window.from ? window.from->text : "0",
                    window.to->text)));
  return cycles;
}

}  // namespace tarn_stack
