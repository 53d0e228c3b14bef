// Escaping for the text exports; see export_text.h.
#include "export_text.h"

#include "utf8.h"

namespace tarn_profile::export_internal {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Calls `plain(piece)` for runs of bytes that need nothing done, and
// `special(byte)` for ASCII bytes `needs` picks; ill-formed UTF-8 becomes
// U+FFFD through `plain`.
template <class Needs, class Special>
void escape_each(std::string& out, std::string_view text, Needs needs, Special special) {
  // Bytes in [run, i) are scanned but not yet copied. For "a;b" with ';' special, "a" is copied at
  // i = 1, run becomes 2, and the final append adds "b".
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (needs(byte)) {
        out.append(text.substr(run, i - run));
        special(byte);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const tarn_support::Utf8Sequence sequence = tarn_support::decode_utf8(text, i);
    if (!sequence.valid) {
      out.append(text.substr(run, i - run));
      out.append(replacement);
      // A valid sequence just stays in the run; an invalid one is left out by restarting the run
      // after it.
      run = i + sequence.length;
    }
    i += sequence.length;
  }
  out.append(text.substr(run));
}

}  // namespace

std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (tarn_support::is_valid_utf8(text)) return text;
  scratch = tarn_support::lossy_utf8(text);
  // The view points into `scratch` here, so it lasts only until the caller changes or destroys
  // that string.
  return scratch;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  escape_each(
      out, text, [](unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; },
      [&out](unsigned char byte) {
        switch (byte) {
          case '"': out.append("\\\""); break;
          case '\\': out.append("\\\\"); break;
          case '\b': out.append("\\b"); break;
          case '\f': out.append("\\f"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default: {
            constexpr char digits[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xf]);
          }
        }
      });
  out.push_back('"');
}

void append_folded_frame(std::string& out, std::string_view text) {
  escape_each(
      out, text, [](unsigned char byte) { return byte < 0x20 || byte == 0x7f || byte == ';'; },
      [&out](unsigned char byte) { out.push_back(byte == ';' ? ':' : ' '); });
}

// The extra 4096 bytes let a record overshoot the flush threshold without reallocating. The sink
// is held by reference and must outlive the buffer.
SinkBuffer::SinkBuffer(const ExportSink& sink) : sink_(sink) { text_.reserve(flush_size + 4096); }

// No destructor flushes, so the caller must call this after the last record or lose the tail. With
// nothing collected the sink isn't called.
std::expected<void, ExportError> SinkBuffer::flush() {
  if (text_.empty()) return {};
  // On failure the text is kept, so a second flush would offer the same bytes again.
  if (auto written = sink_(text_); !written) return std::unexpected(ExportError::write(written.error()));
  text_.clear();
  return {};
}

}  // namespace tarn_profile::export_internal
