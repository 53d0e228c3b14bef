// parse_decimal, the parser of every plain numeric option, at the edges of
// each target type, and leading zeros, which must never count as digits
// that overflow. The edge cases of parse_u32, parse_symbol and
// parse_named_path as the command line documents them are in
// command_line_test.cc (ValueParsers), next to the usage errors they cause.
#include "value_parsers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarn_stack {
namespace {

TEST(ValueParsers, DecimalWithinEachTypesRange) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  const std::string too_large = "number too large to fit in target type";
  const std::string invalid = "invalid digit found in string";
  const std::string empty = "cannot parse integer from empty string";
  struct Case {
    std::string text;
    std::uint64_t maximum;
    std::expected<std::uint64_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", u64_max, u64_max},
      {"18446744073709551616", u64_max, std::unexpected(too_large)},
      {"18446744073709551620", u64_max, std::unexpected(too_large)},
      {"99999999999999999999", u64_max, std::unexpected(too_large)},
      {"184467440737095516150", u64_max, std::unexpected(too_large)},
      {"+18446744073709551615", u64_max, u64_max},
      {"000000000000000000000000018446744073709551615", u64_max, u64_max},
      {"4294967295", u32_max, u32_max},
      {"4294967296", u32_max, std::unexpected(too_large)},
      {"00004294967295", u32_max, u32_max},
      {"1500000000", u64_max, 1500000000},
      {"0", 0, 0},
      {"1", 0, std::unexpected(too_large)},
      {"0x10", u64_max, std::unexpected(invalid)},
      {"1e3", u64_max, std::unexpected(invalid)},
      {"12 ", u64_max, std::unexpected(invalid)},
      {"++1", u64_max, std::unexpected(invalid)},
      {"-0", u64_max, std::unexpected(invalid)},
      {"", u64_max, std::unexpected(empty)},
      {"+", u64_max, std::unexpected(empty)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.maximum), c.expected) << c.text << " up to " << c.maximum;
}

TEST(ValueParsers, U32LeadingZerosInBothBases) {
  EXPECT_EQ(parse_u32("0x00000000ffffffff"), 0xffffffffu);
  EXPECT_EQ(parse_u32("0x0000000100000000").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_u32("0000000000004294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("0x0"), 0u);
}

}  // namespace
}  // namespace tarn_stack
