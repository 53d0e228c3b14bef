// The value parsers of the command line: argument text to a value, or the
// message of a usage error. Numbers take one leading '+' and nothing else
// besides their digits; the messages are those of the standard unsigned
// integer conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_stack {

using Path = std::filesystem::path;

// "0x" (lowercase x) selects hexadecimal digits, anything else decimal; one
// leading '+' is allowed. Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

// Plain decimal with an optional leading '+', with the same error texts.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t maximum);

// A non-negative decimal number such as 2, 0.5 or 10.25 (a threshold in per
// cent). Error: "expected a non-negative number such as 2 or 0.5".
std::expected<double, std::string> parse_percent(std::string_view text);

// NAME=ADDRESS, the address by parse_u32. Error: "expected NAME=ADDRESS".
std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text);

// NAME=PATH split at the first '='. Errors: "expected NAME=PATH",
// "expected non-empty NAME=PATH".
std::expected<std::pair<std::string, Path>, std::string> parse_named_path(std::string_view text);

}  // namespace tarn_stack
