// What the viewer page says about itself beside its document: the files it
// was made from, what a filtered render left out, and on a comparison page
// the threshold and what the page needs to count the baseline's
// invocations. One small JSON object in a block of its own (id
// "page-facts"), so that the document stays as it is; the page reads it in
// page/page_facts.js.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_profile.h"

namespace tarn_stack {

// The most samples a page can show: it numbers its samples with 31-bit
// integers in its typed arrays.
inline constexpr std::uint64_t most_page_samples = (std::uint64_t{1} << 31) - 1;

// A filtered page: the filters that chose its samples, and what they chose
// from.
struct PageSelection {
  tarn_profile::SampleFilter filter;
  std::size_t report_tiles = 0;
  std::size_t report_samples = 0;
  std::size_t kept_samples = 0;
};

// The baseline of a comparison page. Its document is of the condensed
// baseline (tarn_profile::condensed_report): `folded_counts` are the counts
// of the samples of its folded tile, `folded_tile` that tile's number.
struct PageBaseline {
  std::string profile;  // the path as typed
  double threshold_percent = 2.0;
  std::optional<std::uint32_t> folded_tile;
  std::vector<std::uint64_t> folded_counts;
};

struct PageFacts {
  std::string profile;  // the path as typed
  std::optional<PageSelection> selection;
  std::optional<PageBaseline> baseline;
};

// The facts as compact JSON, safe inside a script element. Keys:
//   "profile", "mostSamples", then when filtered "selection": {"kind",
//   "kernel", "operationContains" (null when not set), "tiles", "phases"
//   (arrays, empty when not set), "window" (null or {"from", "to"}, "to"
//   null when open), "reportTiles", "reportSamples", "keptSamples"}, and on
//   a comparison page "baseline": {"profile", "thresholdPercent",
//   "foldedTile" (null without folded samples), "foldedCounts"}.
std::string page_facts_json(const PageFacts& facts);

}  // namespace tarn_stack
