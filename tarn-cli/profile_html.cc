// Builds the viewer page of a profile report.
//
// A first walk over the report interns everything into four tables
// (strings, metadata sets, activity sets, steps) and keeps each sample's
// step and activity-set index. The text is then written in key order: the
// tables, then the "tiles" array, whose four integers per sample are
// formatted as they are written. Written to a file, the samples go out in
// pieces of a few hundred kilobytes (made on two threads on a large report
// while the pieces before them are written), so the page of a report of ten
// million samples is never held whole in memory. JSON is written by hand: the
// document is a fixed shape of integers and strings, and a generic JSON tree
// would cost hundreds of bytes per sample on a report of millions.
//
// Samples that share one step object (the report reader interns equal
// steps) reuse the step and activity-set indices found for the first of
// them: interning the same values again would find them all present, so the
// result is the same and the tables are built once per distinct step.
#include "profile_html.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "file_replacement.h"
#include "ordered_pieces.h"
#include "parallel_tiles.h"
#include "step_cache.h"

#include "tarn_profile.h"
#include "text.h"
#include "utf8.h"

namespace tarn_stack {
namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;

inline std::size_t mix(std::size_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

using MetadataSet = std::vector<std::array<std::uint32_t, 2>>;  // [name index, value index]
using ActivitySet = std::vector<std::array<std::uint32_t, 3>>;  // [kind, start, end]

template <std::size_t N>
struct ListHash {
  std::size_t operator()(const std::vector<std::array<std::uint32_t, N>>& list) const noexcept {
    std::size_t seed = list.size();
    for (const auto& item : list)
      for (std::uint32_t v : item) seed = mix(seed, v);
    return seed;
  }
};

// The identity of a step in the document; equal in all seven fields means
// the same step.
struct StepKey {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint32_t operation = 0;
  std::uint32_t kernel = 0;
  std::uint32_t metadata = 0;
  std::uint8_t kind = 0;
  std::uint32_t exchange_event_cycles = 0;
  bool operator==(const StepKey&) const = default;
};

struct StepKeyHash {
  std::size_t operator()(const StepKey& key) const noexcept {
    std::size_t seed = 0;
    for (std::uint64_t v : {std::uint64_t{key.phase}, std::uint64_t{key.epoch}, std::uint64_t{key.operation},
                            std::uint64_t{key.kernel}, std::uint64_t{key.metadata}, std::uint64_t{key.kind},
                            std::uint64_t{key.exchange_event_cycles}})
      seed = mix(seed, v);
    return seed;
  }
};

// An ordered list plus a map from value to index.
template <class T, class Hash>
struct InternTable {
  std::vector<T> values;
  std::unordered_map<T, std::uint32_t, Hash> indices;

  std::uint32_t intern(T value) {
    auto [it, inserted] = indices.try_emplace(value, static_cast<std::uint32_t>(values.size()));
    if (inserted) values.push_back(std::move(value));
    return it->second;
  }
};

// Writes `value` at `at`, which has room for its ten digits, and returns
// the end of what it wrote.
char* put_u32(char* at, std::uint32_t value) { return std::to_chars(at, at + 10, value).ptr; }

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// A JSON string, escaped as JSON requires, with "<", ">" and "&" also
// written as escapes so that no text can end the page's script element.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of characters copied as they are
  auto flush = [&](std::size_t at) { out.append(text.data() + plain, at - plain); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default:
        if (c >= 0x20) continue;
    }
    flush(i);
    plain = i + 1;
    if (escape != nullptr) {
      out += escape;
    } else {
      const char control[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(control, sizeof control);
    }
  }
  flush(text.size());
  out += '"';
}

class DocumentBuilder {
 public:
  explicit DocumentBuilder(const ProfileReport& report) : report_(report) {}

  // Walks the report, interning every sample's step and activity set.
  void walk() {
    sample_indices_.reserve(report_.sample_count());
    tile_first_.reserve(report_.tiles.size());
    origin_ = tarn_profile::cycle_origin(report_);
    for (const auto& tile : report_.tiles) {
      tile_first_.push_back(sample_indices_.size());
      by_object_.restart();
      for (const CycleSample& sample : tile.samples) {
        const ProfileStep& step = sample.step_value();
        sample_indices_.push_back(by_object_.find_or_insert(&step, [&] { return intern_step(step); }));
      }
    }
  }

  // Fails when a text of the report is not UTF-8; nothing is written then.
  std::expected<void, tarn_support::Error> check() const {
    for (const std::string& text : strings_) {
      if (!tarn_support::is_valid_utf8(text)) {
        return std::unexpected(tarn_support::Error(
            "cannot write the profile document: text " + tarn_support::quoted(text) + " is not valid UTF-8"));
      }
    }
    return {};
  }

  // Appends the whole document to `out`.
  void write(std::string& out) const {
    write_head(out);
    write_samples(out, {}, {report_.tiles.size(), 0});
    write_tail(out);
  }

  // The document up to the contents of its "tiles" array (the last key).
  void write_head(std::string& out) const {
    out += "{\"activitySets\":[";
    for (std::size_t i = 0; i < activity_sets_.values.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      const auto& set = activity_sets_.values[i];
      for (std::size_t a = 0; a < set.size(); ++a) {
        if (a > 0) out += ',';
        append_triple(out, set[a]);
      }
      out += ']';
    }
    out += "],\"clockHz\":";
    append_number(out, report_.clock_hz);
    // The flat metadata list and each set's [start, count] in it.
    out += ",\"metadata\":[";
    std::size_t position = 0;
    for (const auto& set : metadata_sets_.values) {
      for (const auto& [name, value] : set) {
        if (position > 0) out += ',';
        append_number(out, name);
        out += ',';
        append_number(out, value);
        position += 2;
      }
    }
    out += "],\"metadataSets\":[";
    position = 0;
    for (std::size_t i = 0; i < metadata_sets_.values.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      append_number(out, position);
      out += ',';
      append_number(out, metadata_sets_.values[i].size());
      out += ']';
      position += 2 * metadata_sets_.values[i].size();
    }
    out += "],\"sampleCount\":";
    append_number(out, sample_indices_.size());
    out += ",\"steps\":[";
    for (std::size_t i = 0; i < steps_.values.size(); ++i) {
      const StepKey& key = steps_.values[i];
      if (i > 0) out += ',';
      out += '[';
      for (std::uint64_t v : {std::uint64_t{key.phase}, std::uint64_t{key.epoch}, std::uint64_t{key.operation},
                              std::uint64_t{key.kernel}, std::uint64_t{key.metadata}, std::uint64_t{key.kind}}) {
        append_number(out, v);
        out += ',';
      }
      append_number(out, key.exchange_event_cycles);
      out += ']';
    }
    out += "],\"strings\":[";
    for (std::size_t i = 0; i < strings_.size(); ++i) {
      if (i > 0) out += ',';
      append_string(out, strings_[i]);
    }
    out += "],\"tileCount\":";
    append_number(out, report_.tiles.size());
    out += ",\"tiles\":[";
  }

  // The part of the "tiles" array that holds the samples in [from, to):
  // their tiles' openings and closings included, so that the parts of
  // consecutive ranges, put together, make the whole array. A tile is opened
  // by the range holding its position 0 and closed by the range after its
  // last sample, which for the last tiles is the one ending at
  // {tiles.size(), 0} (an empty tile is opened and closed by one range).
  void write_samples(std::string& out, tarn_package::SamplePosition from, tarn_package::SamplePosition to) const {
    for (std::size_t t = from.tile; t < report_.tiles.size() && (t < to.tile || (t == to.tile && to.index > 0)); ++t) {
      const auto& tile = report_.tiles[t];
      const std::size_t first = t == from.tile ? from.index : 0;
      const std::size_t end = t == to.tile ? std::min(to.index, tile.samples.size()) : tile.samples.size();
      if (first == 0) {
        if (t > 0) out += ',';
        out += "{\"physicalTile\":";
        append_number(out, tile.physical_tile);
        out += ",\"samples\":[";
      }
      std::size_t next = tile_first_[t] + first;
      for (std::size_t s = first; s < end; ++s) {
        const CycleSample& sample = tile.samples[s];
        const StepIndices& indices = sample_indices_[next++];
        // One sample is at most 46 characters: put together on the stack,
        // appended once.
        char text[48];
        char* at = text;
        if (s > 0) *at++ = ',';
        *at++ = '[';
        at = put_u32(at, indices.step);
        *at++ = ',';
        at = put_u32(at, static_cast<std::uint32_t>(sample.start_cycle - origin_));
        *at++ = ',';
        at = put_u32(at, static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle));
        *at++ = ',';
        at = put_u32(at, indices.activities);
        *at++ = ']';
        out.append(text, static_cast<std::size_t>(at - text));
      }
      if (t < to.tile) out += "]}";
    }
  }

  void write_tail(std::string& out) const { out += "]}"; }

  std::size_t sample_count() const { return sample_indices_.size(); }

  // A rough size of the finished document, for reserving.
  std::size_t size_hint() const {
    return 24 * sample_indices_.size() + 64 * (strings_.size() + steps_.values.size()) + 1024;
  }

 private:
  struct StepIndices {
    std::uint32_t step;
    std::uint32_t activities;
  };

  static void append_triple(std::string& out, const std::array<std::uint32_t, 3>& triple) {
    out += '[';
    append_number(out, triple[0]);
    out += ',';
    append_number(out, triple[1]);
    out += ',';
    append_number(out, triple[2]);
    out += ']';
  }

  std::uint32_t intern(std::string_view text) { return intern_string(strings_, string_indices_, text); }

  StepIndices intern_step(const ProfileStep& step) {
    MetadataSet pairs;
    pairs.reserve(step.metadata.size());
    for (const auto& entry : step.metadata) {
      const std::uint32_t name = intern(entry.name);
      pairs.push_back({name, intern(entry.value)});
    }
    StepKey key;
    key.metadata = metadata_sets_.intern(std::move(pairs));
    key.operation = intern(step.operation);
    key.kernel = intern(step.kernel);
    key.phase = step.phase;
    key.epoch = step.epoch;
    key.kind = static_cast<std::uint8_t>(step.kind);
    key.exchange_event_cycles = step.exchange_event_cycles;
    const std::uint32_t step_index = steps_.intern(key);
    ActivitySet activities;
    activities.reserve(step.exchange_activities.size());
    for (const auto& activity : step.exchange_activities) {
      const std::uint32_t kind = activity.kind == tarn_package::ProfileExchangeActivityKind::Send ? 0 : 1;
      activities.push_back({kind, activity.start_cycle, activity.end_cycle});
    }
    return {step_index, activity_sets_.intern(std::move(activities))};
  }

  const ProfileReport& report_;
  std::vector<std::string> strings_;
  StringIndices string_indices_;
  InternTable<MetadataSet, ListHash<2>> metadata_sets_;
  InternTable<ActivitySet, ListHash<3>> activity_sets_;
  InternTable<StepKey, StepKeyHash> steps_;
  // Most samples share their step object with others: its address finds
  // the indices without looking at the contents.
  tarn_package::StepFacts<StepIndices> by_object_;
  std::vector<StepIndices> sample_indices_;  // per sample, in report order
  std::vector<std::size_t> tile_first_;      // per tile, its first sample's number
  std::uint32_t origin_ = 0;
};

}  // namespace

std::uint32_t intern_string(std::vector<std::string>& values, StringIndices& indices, std::string_view value) {
  if (auto found = indices.find(value); found != indices.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(values.size());
  values.emplace_back(value);
  indices.emplace(std::string(value), index);
  return index;
}

std::expected<std::string, tarn_support::Error> profile_document_json(const ProfileReport& report) {
  DocumentBuilder builder(report);
  builder.walk();
  if (auto checked = builder.check(); !checked) return std::unexpected(checked.error());
  std::string out;
  out.reserve(builder.size_hint());
  builder.write(out);
  return out;
}

namespace {

// The template split around its placeholder.
std::expected<std::pair<std::string_view, std::string_view>, tarn_support::Error> template_halves() {
  const std::string_view page = profile_page_template();
  const std::size_t at = page.find(profile_json_placeholder);
  if (at == std::string_view::npos) {
    return std::unexpected(tarn_support::Error("the viewer page template has no profile placeholder"));
  }
  return std::pair{page.substr(0, at), page.substr(at + profile_json_placeholder.size())};
}

}  // namespace

std::expected<std::string, tarn_support::Error> render_profile_html(const ProfileReport& report) {
  auto halves = template_halves();
  if (!halves) return std::unexpected(halves.error());
  DocumentBuilder builder(report);
  builder.walk();
  if (auto checked = builder.check(); !checked) return std::unexpected(checked.error());
  std::string html;
  html.reserve(halves->first.size() + builder.size_hint() + halves->second.size());
  html.append(halves->first);
  builder.write(html);
  html.append(halves->second);
  return html;
}

std::expected<void, tarn_support::Error> write_profile_html(const ProfileReport& report,
                                                             tarn_support::FileReplacement& output,
                                                             std::string_view before_body_end) {
  auto halves = template_halves();
  if (!halves) return std::unexpected(halves.error());
  DocumentBuilder builder(report);
  builder.walk();
  if (auto checked = builder.check(); !checked) return std::unexpected(checked.error());
  int failure = 0;  // the first errno; later pieces are dropped
  auto drain = [&](std::string& text) {
    if (failure == 0) {
      if (auto written = output.write(text); !written) failure = written.error();
    }
    text.clear();
  };
  std::string buffer;
  buffer.append(halves->first);
  builder.write_head(buffer);
  drain(buffer);
  // The samples, nearly all of the text, in pieces made on two threads on
  // a large report, which take turns writing them in order.
  const std::vector<tarn_package::SamplePosition> bounds = report.sample_pieces(16384);
  const tarn_support::PieceWork work{
      .make = [&](unsigned, std::size_t piece, std::string& text) {
        builder.write_samples(text, bounds[piece], bounds[piece + 1]);
      },
      .take = [&](std::string_view text) {
        constexpr std::size_t most_per_write = std::size_t{1} << 20;
        for (std::size_t at = 0; at < text.size() && failure == 0; at += most_per_write) {
          if (auto written = output.write(text.substr(at, most_per_write)); !written) failure = written.error();
        }
        return failure == 0;
      }};
  tarn_support::pieces_in_order(bounds.size() - 1, tarn_support::worth_two_threads(builder.sample_count()), work);
  builder.write_tail(buffer);
  std::string_view rest = halves->second;
  if (!before_body_end.empty()) {
    const std::size_t body_end = rest.rfind("</body>");
    if (body_end == std::string_view::npos)
      return std::unexpected(tarn_support::Error("the viewer page template has no closing body tag"));
    buffer.append(rest.substr(0, body_end));
    drain(buffer);
    buffer.append(before_body_end);
    rest = rest.substr(body_end);
  }
  buffer.append(rest);
  drain(buffer);
  if (failure != 0) return std::unexpected(tarn_support::os_error(failure));
  return {};
}

}  // namespace tarn_stack
