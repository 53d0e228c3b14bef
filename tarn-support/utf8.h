// UTF-8 as the Unicode standard defines it: well-formed sequences (no
// overlong forms, no surrogates, nothing above U+10FFFF), a description of
// the first fault for error messages, and the lossy conversion that shows
// ill-formed bytes as U+FFFD.
//
// Every function here walks the text with `decode_utf8`, so they agree on
// where a sequence ends and what counts as one bad piece: the maximal
// subpart of an ill-formed sequence (the longest prefix of a well-formed
// sequence, at least one byte), as Unicode recommends for replacement.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_support {

// The sequence at one position of a text.
struct Utf8Sequence {
  // Bytes it covers: the whole sequence when `valid`, else the maximal
  // ill-formed subpart (1 to 3 bytes).
  std::size_t length = 0;
  bool valid = false;
  // The ill-formed subpart runs into the end of the text: the sequence was
  // cut short rather than broken.
  bool incomplete = false;
  // The code point of a valid sequence.
  char32_t code_point = 0;
};

// The sequence starting at `text[index]` (`index` < `text.size()`).
Utf8Sequence decode_utf8(std::string_view text, std::size_t index);

// Nothing when `text` is well-formed; otherwise a description of the first
// fault: "invalid utf-8 sequence of N bytes from index I" (N the bytes of
// the sequence that were well-formed) or "incomplete utf-8 byte sequence
// from index I". Mostly-ASCII text is checked eight bytes at a time.
std::optional<std::string> utf8_error(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tarn_support
