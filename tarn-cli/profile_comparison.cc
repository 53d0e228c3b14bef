#include "profile_comparison.h"

#include "profile_html.h"
#include "tarn_profile.h"

namespace tarn_stack {

std::string profile_comparison_addition(const tarn_package::ProfileReport& baseline) {
  // Only per-step totals of the baseline are compared, so its document is
  // the condensed one: the exchange samples and a few per step instead of
  // every sample.
  const std::string document = profile_document_json(tarn_profile::condensed_report(baseline));
  // The same form as the profile's block, so the page reads both alike.
  std::string addition = "<script type=\"application/x-tarn-profile\" id=\"baseline-data\">\nconst DATA = ";
  addition.reserve(addition.size() + document.size() + profile_comparison_template().size() + 16);
  addition += document;
  addition += ";\n</script>\n";
  addition += profile_comparison_template();
  return addition;
}

}  // namespace tarn_stack
