#include "profile_comparison.h"

#include "profile_html.h"

namespace tarn_stack {

std::expected<std::string, tarn_support::Error> profile_comparison_addition(
    const tarn_package::ProfileReport& baseline) {
  auto document = profile_document_json(baseline);
  if (!document) return std::unexpected(document.error());
  // The same form as the profile's block, so the page reads both alike.
  std::string addition = "<script type=\"application/x-tarn-profile\" id=\"baseline-data\">\nconst DATA = ";
  addition.reserve(addition.size() + document->size() + profile_comparison_template().size() + 16);
  addition += *document;
  addition += ";\n</script>\n";
  addition += profile_comparison_template();
  return addition;
}

}  // namespace tarn_stack
