// The string rule and the double form of the JSON writer (json_writer.h).
//
// A string is copied in runs: a table marks the bytes that end a run (the
// ones JSON escapes, the script-safe ones when asked, and every byte of 0x80
// and above, where a UTF-8 sequence starts that is decoded with the
// project's one decoder); a well-formed sequence stays in the run unless it
// is a C1 or bidirectional control that the rule escapes, an ill-formed one
// is replaced. The plain bytes are scanned in a loop of their own, and a
// decoded character is looked at further only when its lead byte is one
// of the three that start those controls, so neither ASCII nor other text
// pays for the escape. Doubles go through the JSON library's own
// number writer, so the documents keep the bytes they had when the library
// wrote them.
#include "json_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "text.h"
#include "utf8.h"

namespace tarn_support {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// A set of byte values.
struct ByteTable {
  bool marked[256] = {};
};

// Bytes that end a run of plain text under each rule.
constexpr ByteTable stop_table(bool script_safe) {
  ByteTable table;
  for (int byte = 0; byte < 0x20; ++byte) table.marked[byte] = true;
  for (int byte = 0x80; byte < 0x100; ++byte) table.marked[byte] = true;
  table.marked[static_cast<unsigned char>('"')] = true;
  table.marked[static_cast<unsigned char>('\\')] = true;
  if (script_safe) {
    table.marked[static_cast<unsigned char>('<')] = true;
    table.marked[static_cast<unsigned char>('>')] = true;
    table.marked[static_cast<unsigned char>('&')] = true;
  }
  return table;
}

constexpr ByteTable plain_stops = stop_table(false);
constexpr ByteTable script_safe_stops = stop_table(true);

// The lead bytes of the C1 and bidirectional controls (is_c1_or_bidi_control;
// all of them lie below U+3000).
constexpr ByteTable control_lead_table() {
  ByteTable table;
  for (char32_t c = 0x80; c < 0x3000; ++c)
    if (is_c1_or_bidi_control(c)) table.marked[c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12)] = true;
  return table;
}

constexpr ByteTable control_leads = control_lead_table();

// \uxxxx, lowercase, for a character of the Basic Multilingual Plane.
void append_unicode_escape(std::string& out, char32_t c) {
  constexpr char digits[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', digits[(c >> 12) & 0xf], digits[(c >> 8) & 0xf], digits[(c >> 4) & 0xf],
                         digits[c & 0xf]};
  out.append(escape, sizeof escape);
}

// The escape of an ASCII byte that stops a run.
void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: append_unicode_escape(out, byte);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonStringRule rule) {
  const bool* stops = rule.script_safe ? script_safe_stops.marked : plain_stops.marked;
  const char* const data = text.data();
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t i = 0;
  for (;;) {
    // The plain bytes of the run, kept in a loop of their own so that it
    // stays tight.
    while (i < size && !stops[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte < 0x80) {
      out.append(data + run, i - run);
      append_escape(out, byte);
      run = ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text, i);
    // A well-formed character stays in the run unless it is escaped; only
    // three lead bytes can start a character that is.
    const bool escape = control_leads.marked[byte] && rule.escape_c1_and_bidi && sequence.valid &&
                        is_c1_or_bidi_control(sequence.code_point);
    if (sequence.valid && !escape) [[likely]] {
      i += sequence.length;
      continue;
    }
    out.append(data + run, i - run);
    if (escape)
      append_unicode_escape(out, sequence.code_point);
    else
      out.append(replacement);
    i += sequence.length;
    run = i;
  }
  out.append(data + run, size - run);
  out.push_back('"');
}

char* write_json_double(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  return nlohmann::detail::to_chars(out, out + json_double_room, value);
}

void JsonWriter::number(double value) {
  separate();
  char text[json_double_room];
  out_->append(text, static_cast<std::size_t>(write_json_double(text, value) - text));
  state_ = State::Next;
}

}  // namespace tarn_support
