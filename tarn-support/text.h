// Text forms shared by reports and log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarn_support {

// C1 control characters (U+0080 to U+009F) and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069): invisible, and either taken by a terminal as the start of a
// control sequence (U+009B is CSI) or reordering the text around them on
// screen (U+202E then "evil" shows as "live"). The text outputs escape or
// replace them. In UTF-8 each starts with byte 0xC2, 0xD8 or 0xE2.
constexpr bool is_c1_or_bidi_control(char32_t c) {
  if (c < 0x80) return false;
  if (c <= 0x9F) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The quoted form of a string: double quotes around it; a backslash before a
// double quote or backslash; \t, \r, \n and \0 for those characters; other
// non-printable characters (the ones above among them) as \u{hex}. Bytes
// that are not valid UTF-8 are shown as \x{hex} so that nothing is lost.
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
