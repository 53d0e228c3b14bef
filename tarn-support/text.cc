// Text forms: the quoted and escaped forms walk the text sequence by
// sequence and escape what is not printable; lists and hexadecimal go through fmt.
#include "text.h"

#include <fmt/format.h>

#include "utf8.h"

namespace tarn_support {
namespace {

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F || is_c1_or_bidi_control(c)) return false;
  // Soft hyphen, zero-width characters, line and paragraph separators,
  // invisible operators, BOM.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF)
    return false;
  return true;
}

template <class T>
std::string list_form_of(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", values[i]);
  }
  out += ']';
  return out;
}

// Appends `text` with every character that is not printable escaped; in
// the quoted form also double quotes and backslashes.
void append_escaped(std::string& out, std::string_view text, bool quoted_form) {
  for (size_t i = 0; i < text.size();) {
    // Each byte of an ill-formed sequence is shown on its own, so nothing is lost.
    const Utf8Sequence sequence = decode_utf8(text, i);
    if (!sequence.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = sequence.code_point;
    const size_t length = sequence.length;
    switch (c) {
      case '"': out += quoted_form ? "\\\"" : "\""; break;
      case '\\': out += quoted_form ? "\\\\" : "\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c))
          out.append(text.substr(i, length));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += length;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string hex(std::uint64_t value) { return fmt::format("{:x}", value); }

std::string list_form(std::span<const std::uint32_t> values) { return list_form_of(values); }
std::string list_form(std::span<const std::uint64_t> values) { return list_form_of(values); }

}  // namespace tarn_support
