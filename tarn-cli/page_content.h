// What profile-render puts on the page of a report beside its document:
// with the query's filters or a window of time, only the samples they
// select (of both reports, the baseline's condensed after); the page facts;
// and the limit of a data block. The handler (profile_render.cc) reads the
// reports and writes the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "error.h"
#include "page_facts.h"
#include "profile_html.h"

namespace tarn_stack {

// The comparison's part of the page for a baseline report as `command`
// asks for it (its filters and window, the window's times in the
// baseline's own clock), and the facts of it.
struct BaselinePart {
  std::string addition;
  PageBaseline facts;
};
std::expected<BaselinePart, tarn_support::Error> baseline_part(const ProfileRender& command,
                                                               const tarn_package::ProfileReport& baseline);

// The page of `report` as `command` asks for it.
struct RenderedPage {
  // The samples shown, when the filters select fewer than all.
  std::optional<tarn_package::ProfileReport> selected;
  std::string facts;
  std::optional<std::uint32_t> base_cycle;
  std::size_t most_block_bytes = tarn_stack::most_block_bytes;

  const tarn_package::ProfileReport& shown(const tarn_package::ProfileReport& report) const {
    return selected ? *selected : report;
  }
  // What write_profile_html needs; valid while this page lives.
  PageParts parts(std::string_view before_body_end) const {
    return {.facts = facts, .before_body_end = before_body_end, .base_cycle = base_cycle,
            .most_block_bytes = most_block_bytes};
  }
};

// Fails when the window is empty, or given in time for a report whose
// clock is unknown.
std::expected<RenderedPage, tarn_support::Error> rendered_page(const ProfileRender& command,
                                                               const tarn_package::ProfileReport& report,
                                                               std::optional<PageBaseline> baseline);

// Warns when a browser could not show the written page (it is written all
// the same), naming the options that make it smaller.
void warn_when_too_large(const WrittenPage& written, std::size_t samples);

}  // namespace tarn_stack
