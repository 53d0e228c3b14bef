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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document_output.h"
#include "error.h"
#include "page_blocks.h"
#include "tarn_package.h"

namespace tarn_stack {

// The viewer page: one self-contained HTML document holding
// `profile_json_placeholder` exactly once, as the value of its DATA
// constant, and `page_facts_placeholder` once, as the text of the block of
// what the page says about itself (page_facts.h). Joined at build time from
// the sources in tarn-cli/page/.
std::string_view profile_page_template();
inline constexpr std::string_view profile_json_placeholder = "__PROFILE_JSON__";
inline constexpr std::string_view page_facts_placeholder = "__PAGE_FACTS__";
// Page facts that say nothing: the page shows what its document holds.
inline constexpr std::string_view no_page_facts = "{}";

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

// The page template with the document and `facts` in place of their
// placeholders, the document in one data block.
std::expected<std::string, tarn_support::Error> render_profile_html(const tarn_package::ProfileReport& report,
                                                                    std::string_view facts = no_page_facts);

// What a written page holds besides the document, and how it is laid out.
struct PageParts {
  // The page facts (page_facts.h).
  std::string_view facts = no_page_facts;
  // When not empty, goes in just before the page's closing body tag (the
  // comparison with a baseline).
  std::string_view before_body_end;
  // When the report holds samples selected from a larger one, that one's
  // cycle origin: the page then counts time as for the whole report.
  std::optional<std::uint32_t> base_cycle;
  // The most bytes one data block holds (page_blocks.h).
  std::size_t most_block_bytes = tarn_stack::most_block_bytes;
};

struct WrittenPage {
  // The data blocks the document took.
  std::size_t blocks = 1;
  // Whether a block holds more than a browser can (the tables before the
  // samples alone are too long).
  bool oversize = false;
};

// Writes the page to `output` while it is formatted, holding about a
// megabyte of text at a time instead of the whole page. With the defaults
// the bytes are those of render_profile_html; a document longer than a
// block goes into several (page_blocks.h). A write failure is the
// operating-system error; the caller commits.
std::expected<WrittenPage, tarn_support::Error> write_profile_html(const tarn_package::ProfileReport& report,
                                                                    DocumentOutput& output,
                                                                    const PageParts& page = {});

}  // namespace tarn_stack
