#include "profile_comparison.h"

#include "profile_html.h"
#include "tarn_profile.h"

namespace tarn_stack {

std::string profile_comparison_addition(const tarn_package::ProfileReport& baseline, PageBaseline* facts) {
  // Only per-step totals of the baseline are compared, so its document is
  // the condensed one: the exchange samples and a few per step instead of
  // every sample. The counts of the folded samples let the page count the
  // baseline's invocations as profile-diff does.
  std::vector<std::uint64_t> folded_counts;
  const tarn_package::ProfileReport condensed = tarn_profile::condensed_report(baseline, &folded_counts);
  if (facts != nullptr) {
    facts->folded_tile.reset();
    if (!folded_counts.empty()) facts->folded_tile = condensed.tiles.back().physical_tile;
    facts->folded_counts = std::move(folded_counts);
  }
  const std::string document = profile_document_json(condensed);
  // The same form as the profile's block, so the page reads both alike.
  std::string addition = "<script type=\"application/x-tarn-profile\" id=\"baseline-data\">\nconst DATA = ";
  addition.reserve(addition.size() + document.size() + profile_comparison_template().size() + 16);
  addition += document;
  addition += ";\n</script>\n";
  addition += profile_comparison_template();
  return addition;
}

}  // namespace tarn_stack
