// The filtered page, its facts, the block limit and the warning of a page
// too large for a browser.
#include "page_content.h"

#include <cstdlib>

#include <fmt/format.h>

#include "handler_files.h"
#include "log.h"
#include "profile_comparison.h"

namespace tarn_stack {
namespace {

// The options that make a page of fewer samples.
constexpr std::string_view cutting_options = "--kind, --kernel, --operation-contains, --tile, --phase, --from, --to";

// The most bytes of one data block. A build with tests reads
// TARN_PAGE_BLOCK_BYTES, so that the browser tests can make a page of
// several blocks out of a small report; any other build uses the
// browser's limit.
std::size_t block_bytes() {
#ifdef TARN_TEST_SEAMS
  if (const char* text = std::getenv("TARN_PAGE_BLOCK_BYTES")) {
    if (auto bytes = parse_decimal(text, most_block_bytes); bytes && *bytes > 0) return *bytes;
  }
#endif
  return most_block_bytes;
}

// The filters of the page for a report with `clock_hz` (the window's times
// become its cycles).
std::expected<tarn_profile::SampleFilter, tarn_support::Error> page_filter(const ProfileRender& command,
                                                                           std::uint64_t clock_hz) {
  tarn_profile::SampleFilter filter = command.filters;
  auto window = cycle_window(command.window, clock_hz);
  if (!window) return std::unexpected(window.error());
  filter.window = *window;
  return filter;
}

}  // namespace

std::expected<BaselinePart, tarn_support::Error> baseline_part(const ProfileRender& command,
                                                               const tarn_package::ProfileReport& baseline) {
  const std::string name = display_path(*command.baseline);
  auto filter = page_filter(command, baseline.clock_hz);
  if (!filter)
    return std::unexpected(tarn_support::with_context(fmt::format("baseline report {}", name), filter.error()));
  BaselinePart part{.addition = {}, .facts = {.profile = name, .threshold_percent = command.threshold}};
  part.addition = filter->selects_everything()
                      ? profile_comparison_addition(baseline, &part.facts)
                      : profile_comparison_addition(tarn_profile::selected_report(baseline, *filter), &part.facts);
  return part;
}

std::expected<RenderedPage, tarn_support::Error> rendered_page(const ProfileRender& command,
                                                               const tarn_package::ProfileReport& report,
                                                               std::optional<PageBaseline> baseline) {
  auto filter = page_filter(command, report.clock_hz);
  if (!filter) return std::unexpected(filter.error());
  RenderedPage page;
  page.most_block_bytes = block_bytes();
  PageFacts facts{.profile = display_path(command.profile), .selection = {}, .baseline = std::move(baseline)};
  // A filtered page shows the samples selected, on the whole report's time.
  if (!filter->selects_everything()) {
    page.selected = tarn_profile::selected_report(report, *filter);
    page.base_cycle = tarn_profile::cycle_origin(report);
    facts.selection = PageSelection{*filter, report.tiles.size(), report.sample_count(), page.selected->sample_count()};
  }
  page.facts = page_facts_json(facts);
  return page;
}

void warn_when_too_large(const WrittenPage& written, std::size_t samples) {
  if (samples > most_page_samples)
    tarn_log::emit(tarn_log::Level::Warn, "tarn_stack", "page holds more samples than a browser can show",
                   {tarn_log::display("samples", samples), tarn_log::display("most", most_page_samples),
                    tarn_log::display("fewerWith", cutting_options)});
  if (written.oversize)
    tarn_log::emit(tarn_log::Level::Warn, "tarn_stack", "page tables longer than the longest text a browser can read",
                   {tarn_log::display("samples", samples), tarn_log::display("fewerWith", cutting_options)});
}

}  // namespace tarn_stack
