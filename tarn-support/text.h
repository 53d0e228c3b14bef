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

// Text from outside shown bare, as in result lines and log fields: printable
// characters as they are (quotes and backslashes too, so ordinary text is
// unchanged), everything else escaped as in the quoted form, so the text
// can neither start a new line nor send a terminal control sequence.
std::string escaped(std::string_view text);

// Lowercase hexadecimal without leading zeros ("0" for zero), no prefix.
std::string hex(std::uint64_t value);

// "[1, 2, 3]", or "[]" when empty.
std::string list_form(std::span<const std::uint32_t> values);
std::string list_form(std::span<const std::uint64_t> values);

}  // namespace tarn_support
