// What profile-render --baseline adds to the viewer page: the baseline's
// document (of its condensed report: the page compares totals per step), in
// a block of its own that the page reads like the profile's,
// and the comparison's style and script (joined at build time from
// tarn-cli/page/comparison.html). The page's own bytes stay as they are;
// the addition goes in before its closing body tag.
#pragma once

#include <string>
#include <string_view>

#include "page_facts.h"
#include "tarn_package.h"

namespace tarn_stack {

// The comparison's style and script. Joined at build time.
std::string_view profile_comparison_template();

// The baseline block followed by the comparison's style and script. With
// `facts`, sets what the page needs to know of the condensed baseline (its
// folded tile and counts).
std::string profile_comparison_addition(const tarn_package::ProfileReport& baseline, PageBaseline* facts = nullptr);

}  // namespace tarn_stack
