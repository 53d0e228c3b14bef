// UTF-8 decoding by the table of well-formed byte sequences: the lead byte
// fixes the length and the allowed range of the second byte (narrower after
// E0, ED, F0 and F4, which is what excludes overlong forms, surrogates and
// values above U+10FFFF); every later byte is 80..BF.
#include "utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tarn_support {

Utf8Sequence decode_utf8(std::string_view text, std::size_t index) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) return {.length = 1, .valid = true, .code_point = lead};
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  char32_t value = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    width = 2, value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    width = 3, value = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    width = 4, value = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {.length = 1};
  }
  for (std::size_t taken = 1; taken < width; ++taken) {
    if (index + taken >= text.size()) return {.length = taken, .incomplete = true};
    const unsigned char next = byte(index + taken);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xbf)) return {.length = taken};
    value = (value << 6) | (next & 0x3f);
  }
  return {.length = width, .valid = true, .code_point = value};
}

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text, i);
    if (sequence.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!sequence.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, i);
    i += sequence.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_error(text); }

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, i);
    if (sequence.valid)
      out.append(text, i, sequence.length);
    else
      out += "\xEF\xBF\xBD";
    i += sequence.length;
  }
  return out;
}

}  // namespace tarn_support
