// Digits are read one at a time with an overflow check against the target
// type's maximum before each step, so no intermediate value can wrap.
#include "value_parsers.h"

#include <charconv>
#include <cmath>

namespace tarn_stack {
namespace {

// Turns the text of arguments into integers, name pairs and percentages, and returns either the
// value or a message. The integer parsers share one digit loop, and parse_symbol hands its address
// to parse_u32, so a bad number gets the same message from each of them. Percentages go through
// std::from_chars instead.
constexpr std::string_view empty_message = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit_message = "invalid digit found in string";
constexpr std::string_view too_large_message = "number too large to fit in target type";

std::expected<std::uint64_t, std::string> parse_digits(std::string_view digits, int base, std::uint64_t maximum) {
  // One leading plus sign is accepted: "+5" is 5, "+" alone counts as empty, and "-5" fails on its
  // first character.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string(empty_message));
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::unexpected(std::string(invalid_digit_message));
    // The first test keeps `maximum - digit` from wrapping when the maximum is below the digit.
    // The second finds out whether the next step would pass the maximum without computing it: for
    // UINT32_MAX and a value of 429496729, the digit 5 gives a bound of 429496729 and is accepted,
    // while 6 gives 429496728 and is refused.
    if (static_cast<std::uint64_t>(digit) > maximum ||
        value > (maximum - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return std::unexpected(std::string(too_large_message));
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t maximum) {
  return parse_digits(text, 10, maximum);
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  // Only a lowercase "0x" at the very start selects base 16, so "0X10" and "+0x10" fail on the
  // letter, and "0x" alone is reported as empty.
  std::expected<std::uint64_t, std::string> value = text.starts_with("0x") ? parse_digits(text.substr(2), 16, UINT32_MAX)
                                                                           : parse_digits(text, 10, UINT32_MAX);
  if (!value) return std::unexpected(value.error());
  // The cast loses nothing, as both calls above cap the value at UINT32_MAX.
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text) {
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected(std::string("expected NAME=ADDRESS"));
  auto address = parse_u32(text.substr(equals + 1));
  if (!address) return std::unexpected(address.error());
  return std::pair{std::string(text.substr(0, equals)), *address};
}

std::expected<std::pair<std::string, Path>, std::string> parse_named_path(std::string_view text) {
  // The first equals sign ends the name, so a path may contain more of them: "a=b=c" is the name
  // "a" with the path "b=c".
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected(std::string("expected NAME=PATH"));
  std::string_view name = text.substr(0, equals), path = text.substr(equals + 1);
  if (name.empty() || path.empty()) return std::unexpected(std::string("expected non-empty NAME=PATH"));
  return std::pair{std::string(name), Path(std::string(path))};
}

std::expected<double, std::string> parse_percent(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // The fixed format takes no exponent, so "1e3" stops at the "e" and fails the `stop != end`
  // test. "inf" and "nan" do parse, which is why isfinite is needed. The number is returned as
  // typed: "2" gives 2, not 0.02.
  auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0)
    return std::unexpected("expected a non-negative number such as 2 or 0.5");
  return value;
}

}  // namespace tarn_stack
