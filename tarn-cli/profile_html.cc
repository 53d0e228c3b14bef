// Builds the viewer page of a profile report.
//
// A first walk over the report interns everything into four tables
// (strings, metadata sets, activity sets, steps) and keeps each sample's
// step and activity-set index. The text is then written in key order: the
// tables, then the "tiles" array, whose four integers per sample are
// formatted as they are written. Written to a file, the samples go out in
// pieces of a few hundred kilobytes (made on two threads on a large report
// while the pieces before them are written), so the page of a report of ten
// million samples is never held whole in memory; the pieces pass through
// the data blocks (page_blocks.h), which start a new block where the
// browser could not hold a longer one. The JSON writer writes it
// straight into the text (a JSON tree would cost hundreds of bytes per
// sample on a report of millions); its positional arrays take their
// positions from document_layout.h, which the page's sources mirror.
//
// Samples that share one step object (the report reader interns equal
// steps) reuse the step and activity-set indices found for the first of
// them: interning the same values again would find them all present, so the
// result is the same and the tables are built once per distinct step.
#include "profile_html.h"

#include <array>
#include <optional>

#include "document_layout.h"
#include "file_replacement.h"
#include "json_writer.h"
#include "ordered_pieces.h"
#include "page_blocks.h"
#include "parallel_tiles.h"
#include "step_cache.h"

#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_support::JsonWriter;

namespace layout = document_layout;

// Positions in the positional arrays, each taken from its table; the
// asserts fail when a table gains a field that is not written here.
constexpr std::size_t step_phase = layout::position(layout::step_fields, "phase");
constexpr std::size_t step_epoch = layout::position(layout::step_fields, "epoch");
constexpr std::size_t step_operation = layout::position(layout::step_fields, "operation");
constexpr std::size_t step_kernel = layout::position(layout::step_fields, "kernel");
constexpr std::size_t step_metadata = layout::position(layout::step_fields, "metadata");
constexpr std::size_t step_kind = layout::position(layout::step_fields, "kind");
constexpr std::size_t step_exchange_event_cycles = layout::position(layout::step_fields, "exchangeEventCycles");
static_assert(layout::every_field_once(layout::step_fields, {step_phase, step_epoch, step_operation, step_kernel,
                                                              step_metadata, step_kind, step_exchange_event_cycles}));
constexpr std::size_t sample_step = layout::position(layout::sample_fields, "step");
constexpr std::size_t sample_offset = layout::position(layout::sample_fields, "offset");
constexpr std::size_t sample_duration = layout::position(layout::sample_fields, "duration");
constexpr std::size_t sample_activities = layout::position(layout::sample_fields, "activities");
static_assert(layout::every_field_once(layout::sample_fields,
                                       {sample_step, sample_offset, sample_duration, sample_activities}));
constexpr std::size_t activity_kind = layout::position(layout::activity_fields, "kind");
constexpr std::size_t activity_start = layout::position(layout::activity_fields, "start");
constexpr std::size_t activity_end = layout::position(layout::activity_fields, "end");
static_assert(layout::every_field_once(layout::activity_fields, {activity_kind, activity_start, activity_end}));
constexpr std::size_t metadata_set_start = layout::position(layout::metadata_set_fields, "start");
constexpr std::size_t metadata_set_count = layout::position(layout::metadata_set_fields, "count");
static_assert(layout::every_field_once(layout::metadata_set_fields, {metadata_set_start, metadata_set_count}));

// Compact, and safe inside the page's script element. Characters beyond
// ASCII are written as they are, C1 and bidirectional controls too: the
// page decides how it shows them.
constexpr tarn_support::JsonOptions document_options{.strings = {.script_safe = true, .escape_c1_and_bidi = false}};

inline std::size_t mix(std::size_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

using MetadataSet = std::vector<std::array<std::uint32_t, 2>>;  // [name index, value index]
using Activity = std::array<std::uint32_t, layout::activity_fields.size()>;
using ActivitySet = std::vector<Activity>;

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

class DocumentBuilder {
 public:
  // Offsets are measured from `base_cycle` when given, else from the
  // report's own cycle origin.
  explicit DocumentBuilder(const ProfileReport& report, std::optional<std::uint32_t> base_cycle = std::nullopt)
      : report_(report), origin_(base_cycle ? *base_cycle : tarn_profile::cycle_origin(report)) {}

  // Walks the report, interning every sample's step and activity set.
  void walk() {
    sample_indices_.reserve(report_.sample_count());
    tile_first_.reserve(report_.tiles.size());
    for (const auto& tile : report_.tiles) {
      tile_first_.push_back(sample_indices_.size());
      by_object_.restart();
      for (const CycleSample& sample : tile.samples) {
        const ProfileStep& step = sample.step_value();
        sample_indices_.push_back(by_object_.find_or_insert(&step, [&] { return intern_step(step); }));
      }
    }
  }

  // Appends the whole document to `out`.
  void write(std::string& out) const {
    write_head(out);
    write_samples(out, {}, {report_.tiles.size(), 0});
    write_tail(out);
  }

  // The document up to the contents of its "tiles" array (the last key).
  void write_head(std::string& out) const {
    JsonWriter json(out, document_options);
    json.begin_object();
    json.key("activitySets");
    json.begin_array();
    for (const ActivitySet& set : activity_sets_.values) {
      json.begin_array();
      for (const Activity& activity : set) json.integers(activity);
      json.end_array();
    }
    json.end_array();
    json.field("clockHz", report_.clock_hz);
    // The flat metadata list and each set's [start, count] in it.
    json.key("metadata");
    json.begin_array();
    for (const MetadataSet& set : metadata_sets_.values) {
      for (const auto& [name, value] : set) {
        json.number(name);
        json.number(value);
      }
    }
    json.end_array();
    json.key("metadataSets");
    json.begin_array();
    std::size_t position = 0;
    for (const MetadataSet& set : metadata_sets_.values) {
      std::array<std::uint64_t, layout::metadata_set_fields.size()> row;
      row[metadata_set_start] = position;
      row[metadata_set_count] = set.size();
      json.integers(row);
      position += 2 * set.size();
    }
    json.end_array();
    json.field("sampleCount", sample_indices_.size());
    json.key("steps");
    json.begin_array();
    for (const StepKey& key : steps_.values) json.integers(step_row(key));
    json.end_array();
    json.key("strings");
    json.array_of(strings_);
    json.field("tileCount", report_.tiles.size());
    json.key("tiles");
    json.begin_array();
  }

  // The part of the "tiles" array that holds the samples in [from, to):
  // their tiles' openings and closings included, so that the parts of
  // consecutive ranges, put together, make the whole array. A tile is opened
  // by the range holding its position 0 and closed by the range after its
  // last sample, which for the last tiles is the one ending at
  // {tiles.size(), 0} (an empty tile is opened and closed by one range).
  void write_samples(std::string& out, tarn_package::SamplePosition from, tarn_package::SamplePosition to) const {
    JsonWriter json(out, document_options);
    continue_tiles(json, from.tile > 0 || from.index > 0);
    if (from.index > 0) {  // inside the samples of a tile an earlier range opened
      json.continue_object(true);
      json.continue_array(true);
    }
    for (std::size_t t = from.tile; t < report_.tiles.size() && (t < to.tile || (t == to.tile && to.index > 0)); ++t) {
      const auto& tile = report_.tiles[t];
      const std::size_t first = t == from.tile ? from.index : 0;
      const std::size_t end = t == to.tile ? std::min(to.index, tile.samples.size()) : tile.samples.size();
      if (first == 0) {
        json.begin_object();
        json.field("physicalTile", tile.physical_tile);
        json.key("samples");
        json.begin_array();
      }
      std::size_t next = tile_first_[t] + first;
      for (std::size_t s = first; s < end; ++s) {
        const CycleSample& sample = tile.samples[s];
        const StepIndices& indices = sample_indices_[next++];
        std::array<std::uint32_t, layout::sample_fields.size()> row;
        row[sample_step] = indices.step;
        row[sample_offset] = static_cast<std::uint32_t>(sample.start_cycle - origin_);
        row[sample_duration] = static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
        row[sample_activities] = indices.activities;
        json.integers(row);
      }
      if (t < to.tile) {
        json.end_array();
        json.end_object();
      }
    }
  }

  void write_tail(std::string& out) const {
    JsonWriter json(out, document_options);
    continue_tiles(json, !report_.tiles.empty());
    json.end_array();
    json.end_object();
  }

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

  // Goes on inside the "tiles" array that write_head opened.
  static void continue_tiles(JsonWriter& json, bool has_tiles) {
    json.continue_object(true);
    json.continue_array(has_tiles);
  }

  static std::array<std::uint32_t, layout::step_fields.size()> step_row(const StepKey& key) {
    std::array<std::uint32_t, layout::step_fields.size()> row;
    row[step_phase] = key.phase;
    row[step_epoch] = key.epoch;
    row[step_operation] = key.operation;
    row[step_kernel] = key.kernel;
    row[step_metadata] = key.metadata;
    row[step_kind] = key.kind;
    row[step_exchange_event_cycles] = key.exchange_event_cycles;
    return row;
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
      Activity row;
      row[activity_kind] = activity.kind == tarn_package::ProfileExchangeActivityKind::Send ? 0 : 1;
      row[activity_start] = activity.start_cycle;
      row[activity_end] = activity.end_cycle;
      activities.push_back(row);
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
  const std::uint32_t origin_;
};

}  // namespace

std::uint32_t intern_string(std::vector<std::string>& values, StringIndices& indices, std::string_view value) {
  if (auto found = indices.find(value); found != indices.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(values.size());
  values.emplace_back(value);
  indices.emplace(std::string(value), index);
  return index;
}

std::string profile_document_json(const ProfileReport& report) {
  DocumentBuilder builder(report);
  builder.walk();
  std::string out;
  out.reserve(builder.size_hint());
  builder.write(out);
  return out;
}

namespace {

// The template cut at its two placeholders: the text before the document,
// the text from the document to the page facts, and the rest.
struct TemplateParts {
  std::string_view before_document;
  std::string_view before_facts;
  std::string_view after_facts;
};

std::expected<TemplateParts, tarn_support::Error> template_parts() {
  const std::string_view page = profile_page_template();
  const std::size_t document = page.find(profile_json_placeholder);
  const std::size_t facts = page.find(page_facts_placeholder);
  if (document == std::string_view::npos || facts == std::string_view::npos || facts < document) {
    return std::unexpected(tarn_support::Error("the viewer page template has no profile or facts placeholder"));
  }
  const std::size_t after_document = document + profile_json_placeholder.size();
  return TemplateParts{page.substr(0, document), page.substr(after_document, facts - after_document),
                       page.substr(facts + page_facts_placeholder.size())};
}

}  // namespace

std::expected<std::string, tarn_support::Error> render_profile_html(const ProfileReport& report,
                                                                    std::string_view facts) {
  auto parts = template_parts();
  if (!parts) return std::unexpected(parts.error());
  DocumentBuilder builder(report);
  builder.walk();
  std::string html;
  html.reserve(parts->before_document.size() + builder.size_hint() + parts->before_facts.size() + facts.size() +
               parts->after_facts.size());
  html.append(parts->before_document);
  builder.write(html);
  html.append(parts->before_facts);
  html.append(facts);
  html.append(parts->after_facts);
  return html;
}

std::expected<WrittenPage, tarn_support::Error> write_profile_html(const ProfileReport& report,
                                                                    DocumentOutput& output,
                                                                    const PageParts& page) {
  auto parts = template_parts();
  if (!parts) return std::unexpected(parts.error());
  // The data block closes at the first closing tag after the document; the
  // text before it (";\n") ends the last block.
  const std::size_t block_close = parts->before_facts.find("</script>");
  if (block_close == std::string_view::npos)
    return std::unexpected(tarn_support::Error("the viewer page template does not close its data block"));
  DocumentBuilder builder(report, page.base_cycle);
  builder.walk();
  int failure = 0;  // the first errno; nothing is written after it
  auto sink = [&](std::string_view text) {
    constexpr std::size_t most_per_write = std::size_t{1} << 20;
    for (std::size_t at = 0; at < text.size() && failure == 0; at += most_per_write) {
      if (auto written = output.write(text.substr(at, most_per_write)); !written) failure = written.error();
    }
    return failure == 0;
  };
  // The first block's text starts after the opening tag the template ends with.
  const std::size_t opened = parts->before_document.size() - (parts->before_document.rfind('>') + 1);
  sink(parts->before_document);
  PageBlocks blocks(sink, page.most_block_bytes, opened);
  std::string buffer;
  builder.write_head(buffer);
  blocks.write_whole(buffer);
  buffer.clear();
  // The samples, nearly all of the text, in pieces made on two threads on
  // a large report, which take turns writing them in order.
  const std::vector<tarn_package::SamplePosition> bounds = report.sample_pieces(16384);
  const tarn_support::PieceWork work{
      .make = [&](unsigned, std::size_t piece, std::string& text) {
        builder.write_samples(text, bounds[piece], bounds[piece + 1]);
      },
      .take = [&](std::string_view text) { return blocks.write_samples(text); }};
  tarn_support::pieces_in_order(bounds.size() - 1, tarn_support::worth_two_threads(builder.sample_count()), work);
  builder.write_tail(buffer);
  buffer.append(parts->before_facts.substr(0, block_close));
  blocks.write_end(buffer);
  buffer.clear();
  buffer.append(parts->before_facts.substr(block_close));
  buffer.append(page.facts);
  std::string_view rest = parts->after_facts;
  if (!page.before_body_end.empty()) {
    const std::size_t body_end = rest.rfind("</body>");
    if (body_end == std::string_view::npos)
      return std::unexpected(tarn_support::Error("the viewer page template has no closing body tag"));
    buffer.append(rest.substr(0, body_end));
    sink(buffer);
    buffer.clear();
    sink(page.before_body_end);
    rest = rest.substr(body_end);
  }
  buffer.append(rest);
  sink(buffer);
  if (failure != 0) return std::unexpected(tarn_support::os_error(failure));
  return WrittenPage{blocks.blocks(), blocks.oversize()};
}

}  // namespace tarn_stack
