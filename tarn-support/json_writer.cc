// The string rule and the double form of the JSON writer (json_writer.h).
//
// A string is copied in runs: a table marks the bytes that end a run (the
// ones JSON escapes, the script-safe ones when asked, and every byte of 0x80
// and above, where a UTF-8 sequence starts that is decoded with the
// project's one decoder); a well-formed sequence stays in the run unless it
// is a C1 or bidirectional control that the rule escapes, an ill-formed one
// is replaced. ASCII text never leaves the table's fast path. Doubles go through the JSON library's own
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

// Bytes that end a run of plain text under each rule.
struct StopTable {
  bool stops[256] = {};
};

constexpr StopTable stop_table(bool script_safe) {
  StopTable table;
  for (int byte = 0; byte < 0x20; ++byte) table.stops[byte] = true;
  for (int byte = 0x80; byte < 0x100; ++byte) table.stops[byte] = true;
  table.stops[static_cast<unsigned char>('"')] = true;
  table.stops[static_cast<unsigned char>('\\')] = true;
  if (script_safe) {
    table.stops[static_cast<unsigned char>('<')] = true;
    table.stops[static_cast<unsigned char>('>')] = true;
    table.stops[static_cast<unsigned char>('&')] = true;
  }
  return table;
}

constexpr StopTable plain_stops = stop_table(false);
constexpr StopTable script_safe_stops = stop_table(true);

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
  const bool* stops = rule.script_safe ? script_safe_stops.stops : plain_stops.stops;
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!stops[byte]) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const Utf8Sequence sequence = decode_utf8(text, i);
      // A well-formed character stays in the run unless it is escaped.
      const bool escape = sequence.valid && rule.escape_c1_and_bidi && is_c1_or_bidi_control(sequence.code_point);
      if (sequence.valid && !escape) {
        i += sequence.length;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (escape)
        append_unicode_escape(out, sequence.code_point);
      else
        out.append(replacement);
      i += sequence.length;
    } else {
      out.append(text.data() + run, i - run);
      append_escape(out, byte);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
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
