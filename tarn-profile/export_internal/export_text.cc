// Escaping for the text exports; see export_text.h.
#include "export_text.h"

#include "text.h"
#include "utf8.h"

namespace tarn_profile::export_internal {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// The result views either `text` or `scratch`, so it lasts only as long as that one stays
// unchanged; reusing `scratch` invalidates an earlier lossy result.
std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (tarn_support::is_valid_utf8(text)) return text;
  scratch = tarn_support::lossy_utf8(text);
  return scratch;
}

void append_folded_frame(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t i = 0;
  // Bytes before `run` are already dealt with, and those from `run` to `i` wait to be copied
  // together. For "a;b" the ';' at 1 appends "a" and ':', then sets `run` to 2.
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f || byte == ';') {
        out.append(text.substr(run, i - run));
        out.push_back(byte == ';' ? ':' : ' ');
        run = i + 1;
      }
      ++i;
      continue;
    }
    const tarn_support::Utf8Sequence sequence = tarn_support::decode_utf8(text, i);
    // One U+FFFD replaces the whole invalid sequence, however many bytes it spans: a cut-off
    // "\xe2\x82" gives one.
    if (!sequence.valid) {
      out.append(text.substr(run, i - run));
      out.append(replacement);
      run = i + sequence.length;
    } else if (tarn_support::is_c1_or_bidi_control(sequence.code_point)) {
      out.append(text.substr(run, i - run));
      out.push_back(' ');
      run = i + sequence.length;
    }
    i += sequence.length;
  }
  out.append(text.substr(run));
}

}  // namespace tarn_profile::export_internal
