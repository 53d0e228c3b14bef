// The pretty JSON text of a query report, written straight into one string.
//
// It is the text that pretty(to_json(report)) gives, byte for byte (two-space
// indentation, "key": value, empty objects and arrays as {} and [], strings
// escaped as the JSON library escapes them), without building the document
// first. Floating values go through the JSON library's own number form (a
// whole value keeps ".0"), so the two can never disagree; a string that is
// not valid UTF-8 falls back to the document path, whose error it reports.
#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "json.h"
#include "utf8.h"

namespace tarn_profile {
namespace {

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  bool valid() const { return valid_; }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }

  // Closes the innermost object or array.
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_ += '\n';
      indent();
    }
    out_ += bracket;
    first_ = false;
  }

  // Starts the next member of an object.
  void key(std::string_view name) {
    next_item();
    string(name);
    out_ += ": ";
  }

  // Starts the next element of an array.
  void element() { next_item(); }

  void string(std::string_view text) {
    if (tarn_support::utf8_error(text)) valid_ = false;
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    first_ = false;
  }

  void number(std::uint64_t value) {
    fmt::format_to(std::back_inserter(out_), "{}", value);
    first_ = false;
  }

  void number(double value) {
    out_ += OrderedJson(value).dump();
    first_ = false;
  }

  void text_field(std::string_view name, std::string_view value) {
    key(name);
    string(value);
  }

  template <class Number>
  void number_field(std::string_view name, Number value) {
    key(name);
    number(value);
  }

  void null() {
    out_ += "null";
    first_ = false;
  }

 private:
  void next_item() {
    out_ += first_ ? "\n" : ",\n";
    indent();
  }

  void indent() { out_.append(2 * depth_, ' '); }

  std::string& out_;
  std::size_t depth_ = 0;
  bool first_ = true;  // nothing written yet in the innermost object or array
  bool valid_ = true;
};

void write_map(PrettyWriter& json, const std::map<std::string, std::string>& map) {
  json.open('{');
  for (const auto& [name, value] : map) {
    json.key(name);
    json.string(value);
  }
  json.close('}');
}

void write_group(PrettyWriter& json, const GroupSummary& group) {
  json.open('{');
  json.text_field("name", group.name);
  json.key("dimensions");
  write_map(json, group.dimensions);
  json.number_field("sampleCount", std::uint64_t{group.sample_count});
  json.number_field("tileCount", std::uint64_t{group.tile_count});
  json.number_field("phaseCount", std::uint64_t{group.phase_count});
  json.number_field("phaseCycles", group.phase_cycles);
  json.number_field("phaseMs", group.phase_ms);
  json.number_field("workCycles", group.work_cycles);
  json.number_field("averageActiveTiles", group.average_active_tiles);
  json.number_field("meanCycles", group.mean_cycles);
  json.number_field("p50Cycles", std::uint64_t{group.p50_cycles});
  json.number_field("p95Cycles", std::uint64_t{group.p95_cycles});
  json.number_field("maximumCycles", std::uint64_t{group.maximum_cycles});
  json.number_field("firstOffset", group.first_offset);
  json.number_field("lastOffset", group.last_offset);
  json.close('}');
}

void write_sample(PrettyWriter& json, const SampleRecord& sample) {
  json.open('{');
  json.number_field("physicalTile", std::uint64_t{sample.physical_tile});
  json.number_field("offset", sample.offset);
  json.number_field("duration", std::uint64_t{sample.duration});
  json.number_field("phase", std::uint64_t{sample.phase});
  json.number_field("epoch", std::uint64_t{sample.epoch});
  json.text_field("kind", sample.kind);
  json.text_field("operation", sample.operation);
  json.text_field("kernel", sample.kernel);
  json.key("metadata");
  json.open('[');
  for (const auto& entry : sample.metadata) {
    json.element();
    json.open('{');
    json.text_field("name", entry.name);
    json.text_field("value", entry.value);
    json.close('}');
  }
  json.close(']');
  json.close('}');
}

}  // namespace

std::expected<std::string, std::string> pretty_json(const QueryReport& report) {
  std::string out;
  PrettyWriter json(out);
  json.open('{');
  json.number_field("clockHz", report.clock_hz);
  json.number_field("tileCount", std::uint64_t{report.tile_count});
  json.number_field("sampleCount", std::uint64_t{report.sample_count});
  json.number_field("matchedSampleCount", std::uint64_t{report.matched_sample_count});
  json.number_field("profileSpanCycles", report.profile_span_cycles);
  json.number_field("profileSpanMs", report.profile_span_ms);
  json.key("atOffset");
  if (report.at_offset) {
    json.number(*report.at_offset);
  } else {
    json.null();
  }
  json.key("groups");
  json.open('[');
  for (const auto& group : report.groups) {
    json.element();
    write_group(json, group);
  }
  json.close(']');
  json.key("samples");
  json.open('[');
  for (const auto& sample : report.samples) {
    json.element();
    write_sample(json, sample);
  }
  json.close(']');
  json.close('}');
  if (!json.valid()) return pretty(to_json(report));
  return out;
}

}  // namespace tarn_profile
