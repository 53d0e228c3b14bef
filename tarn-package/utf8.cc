// UTF-8 validation. Text in packages and reports is mostly ASCII, so eight
// bytes are checked at a time until a byte with the high bit set shows up.
#include "utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace tarn_package::detail {

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      if (lead == 0xe0) low = 0xa0;   // no overlong forms
      if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      if (lead == 0xf0) low = 0x90;   // no overlong forms
      if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the continuation bytes that are valid, to describe the fault.
    std::size_t valid = 1;
    for (; valid < width; ++valid) {
      if (i + valid >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char next = bytes[i + valid];
      unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xbf;
      if (next < lo || next > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tarn_package::detail
