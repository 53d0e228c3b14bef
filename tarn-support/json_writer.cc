// The string rule and the double form of the JSON writer (json_writer.h).
//
// A string is copied in runs: a table marks the bytes that end a run (the
// ones JSON escapes, the script-safe ones when asked, and every byte of 0x80
// and above, where a UTF-8 sequence starts that is decoded with the
// project's one decoder); a well-formed sequence stays in the run, an
// ill-formed one is replaced. Doubles go through the JSON library's own
// number writer, so the documents keep the bytes they had when the library
// wrote them.
#include "json_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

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
    default: {
      constexpr char digits[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', digits[byte >> 4], digits[byte & 0xf]};
      out.append(escape, sizeof escape);
    }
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
      // A well-formed character stays in the run. (An option that escapes
      // some characters beyond ASCII would look at sequence.code_point here.)
      if (sequence.valid) {
        i += sequence.length;
        continue;
      }
      out.append(text.data() + run, i - run);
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
