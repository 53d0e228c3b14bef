// The page facts, written with the one JSON writer in its script-safe form.
#include "page_facts.h"

#include <limits>

#include "json_writer.h"

namespace tarn_stack {
namespace {

using tarn_support::JsonWriter;

// Writes each key whether or not its filter is set, so the reader finds one fixed shape: an unset
// filter is null and an unset list is an empty array. The kind and the window are written by hand
// because they need converting first.
void write_selection(JsonWriter& json, const PageSelection& selection) {
  const tarn_profile::SampleFilter& filter = selection.filter;
  json.begin_object();
  json.key("kind");
  if (filter.kind)
    json.string(tarn_profile::kind_name(*filter.kind));
  else
    json.null();
  json.field("kernel", filter.kernel);
  json.field("operationContains", filter.operation_contains);
  json.key("tiles");
  json.array_of(filter.tiles);
  json.key("phases");
  json.array_of(filter.phases);
  json.key("window");
  if (filter.window) {
    json.begin_object();
    json.field("from", filter.window->from);
    json.key("to");
    // The largest 64-bit value stands for a window with no end. It goes out as null because a
    // JavaScript number cannot hold 2^64 - 1 exactly.
    if (filter.window->to == std::numeric_limits<std::uint64_t>::max())
      json.null();
    else
      json.number(filter.window->to);
    json.end_object();
  } else {
    json.null();
  }
  json.field("reportTiles", selection.report_tiles);
  json.field("reportSamples", selection.report_samples);
  json.field("keptSamples", selection.kept_samples);
  json.end_object();
}

void write_baseline(JsonWriter& json, const PageBaseline& baseline) {
  json.begin_object();
  json.field("profile", baseline.profile);
  json.field("thresholdPercent", baseline.threshold_percent);
  json.field("foldedTile", baseline.folded_tile);
  json.key("foldedCounts");
  json.array_of(baseline.folded_counts);
  json.end_object();
}

}  // namespace

std::string page_facts_json(const PageFacts& facts) {
  std::string out;
  // The writer appends to `out`, so `out` must outlive it. Script-safe strings matter because a
  // path or filter text containing "</script>" would otherwise end the element early.
  JsonWriter json(out, {.strings = {.script_safe = true}});
  json.begin_object();
  json.field("profile", facts.profile);
  json.field("mostSamples", most_page_samples);
  // Unlike the unset filters inside it, a missing selection has no key at all.
  if (facts.selection) {
    json.key("selection");
    write_selection(json, *facts.selection);
  }
  if (facts.baseline) {
    json.key("baseline");
    write_baseline(json, *facts.baseline);
  }
  json.end_object();
  return out;
}

}  // namespace tarn_stack
