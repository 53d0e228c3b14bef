#include "export_internal/shortest_number.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tarn_profile::export_internal {
namespace {

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value` (at least 1).
int digit_count(std::uint64_t value) {
  static constexpr std::uint64_t powers[] = {1,
                                             10,
                                             100,
                                             1000,
                                             10000,
                                             100000,
                                             1000000,
                                             10000000,
                                             100000000,
                                             1000000000,
                                             10000000000,
                                             100000000000,
                                             1000000000000,
                                             10000000000000,
                                             100000000000000,
                                             1000000000000000,
                                             10000000000000000,
                                             100000000000000000,
                                             1000000000000000000,
                                             10000000000000000000u};
  // bit_width * log10(2) estimates the count, at most one too low.
  const int estimate = (std::bit_width(value | 1) * 1233) >> 12;
  return estimate + (value >= powers[estimate]);
}

// Writes the decimal digits of `value` ending just before `end`, two at a
// time; the high and low halves of a long value are independent, so their
// divisions can overlap.
void digits_before(char* end, std::uint64_t value) {
  auto pairs = [](char* at, std::uint32_t part, int pair_count) {
    for (int i = 0; i < pair_count; ++i) {
      at -= 2;
      std::memcpy(at, digit_pairs + (part % 100) * 2, 2);
      part /= 100;
    }
    return at;
  };
  if (value >= 100000000) {
    pairs(end, static_cast<std::uint32_t>(value % 100000000), 4);
    end -= 8;
    value /= 100000000;
  }
  auto rest = static_cast<std::uint32_t>(value);  // below 10^9 now
  while (rest >= 100) {
    end -= 2;
    std::memcpy(end, digit_pairs + (rest % 100) * 2, 2);
    rest /= 100;
  }
  if (rest >= 10) {
    std::memcpy(end - 2, digit_pairs + rest * 2, 2);
  } else {
    end[-1] = static_cast<char>('0' + rest);
  }
}

}  // namespace

char* write_shortest(char* out, double value) {
  if (value == 0.0 && !std::signbit(value)) {
    *out = '0';
    return out + 1;
  }
  // fmt's default for a double: its shortest digits, in fixed notation when
  // the first digit's power of ten is in [-4, 16), else in exponent notation.
  // The fixed layouts are written with copies of a fixed size (the room the
  // caller gives), which the compiler turns into a few moves.
  if (std::isfinite(value) && value > 0.0) {
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    const int count = digit_count(decimal.significand);  // at most 17
    const int exponent = decimal.exponent;               // value = significand * 10^exponent
    const int whole = count + exponent;                  // digits before the point
    if (whole > -4 && whole <= 16) {
      if (exponent >= 0) {  // a whole number: the digits, then zeros
        std::memset(out, '0', 16);
        digits_before(out + count, decimal.significand);
        return out + whole;
      }
      if (whole > 0) {  // the digits with a point among them
        digits_before(out + count, decimal.significand);
        char fraction[16];
        std::memcpy(fraction, out + whole, 16);
        std::memcpy(out + whole + 1, fraction, 16);
        out[whole] = '.';
        return out + count + 1;
      }
      std::memcpy(out, "0.000000", 8);  // "0." and up to three zeros
      digits_before(out + 2 - whole + count, decimal.significand);
      return out + 2 - whole + count;
    }
  }
  return fmt::format_to(out, "{}", value);
}

char* ShortestNumberCache::write(char* out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  Entry& entry = table_[((bits * 0x9e3779b97f4a7c15ull) >> 54) % entries];
  if (entry.bits != bits || entry.size == 0) {
    char text[shortest_number_room];
    entry.bits = bits;
    entry.size = static_cast<std::uint8_t>(write_shortest(text, value) - text);
    std::memcpy(entry.text, text, shortest_number_size);
  }
  std::memcpy(out, entry.text, shortest_number_size);
  return out + entry.size;
}

}  // namespace tarn_profile::export_internal
