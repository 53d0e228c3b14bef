// The profile viewer page: the compact JSON document built from a profile
// report, and the page template it is placed into.
//
// The document stores every distinct string, metadata list, exchange
// activity list and step once and refers to it by index; per sample it holds
// only four integers. Indices are assigned in the order the report is walked
// (tiles in order, samples in order, and per sample: metadata names and
// values, the metadata set, operation, kernel, step, activity set), so the
// same report always gives the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document_output.h"
#include "error.h"
#include "tarn_package.h"

namespace tarn_stack {

// The viewer page: one self-contained HTML document holding
// `profile_json_placeholder` exactly once, as the value of its DATA
// constant. Joined at build time from the sources in tarn-cli/page/.
std::string_view profile_page_template();
inline constexpr std::string_view profile_json_placeholder = "__PROFILE_JSON__";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using StringIndices = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The index of `value` in `values`, appending it (and recording it in
// `indices`) when it is new.
std::uint32_t intern_string(std::vector<std::string>& values, StringIndices& indices, std::string_view value);

// The compact document of `report`, already made safe for a script element
// ("<", ">" and "&" inside strings written as \u003c, \u003e, \u0026).
// Ill-formed UTF-8 in a text becomes U+FFFD.
std::string profile_document_json(const tarn_package::ProfileReport& report);

// The page template with the document in place of its placeholder.
std::expected<std::string, tarn_support::Error> render_profile_html(const tarn_package::ProfileReport& report);

// Writes the same bytes as render_profile_html to `output` while they are
// formatted, holding about a megabyte of text at a time instead of the whole
// page. `before_body_end`, when not empty, goes in just before the page's
// closing body tag (the comparison with a baseline); empty, the page is
// exactly the plain one. A write failure is the operating-system error; the
// caller commits.
std::expected<void, tarn_support::Error> write_profile_html(const tarn_package::ProfileReport& report,
                                                             DocumentOutput& output,
                                                             std::string_view before_body_end = {});

}  // namespace tarn_stack
