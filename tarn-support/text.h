// Text forms shared by reports and log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarn_support {

// The quoted form of a string: double quotes around it; a backslash before a
// double quote or backslash; \t, \r, \n and \0 for those characters; other
// non-printable characters as \u{hex}. Bytes that are not valid UTF-8 are
// shown as \x{hex} so that nothing is lost.
std::string quoted(std::string_view text);

// Lowercase hexadecimal without leading zeros ("0" for zero), no prefix.
std::string hex(std::uint64_t value);

// "[1, 2, 3]", or "[]" when empty.
std::string list_form(std::span<const std::uint32_t> values);
std::string list_form(std::span<const std::uint64_t> values);

}  // namespace tarn_support
