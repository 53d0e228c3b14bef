// The query options' command-line names, in the order the help text lists
// them, and their registration, binding each filter option to its field of
// tarn_profile::SampleFilter; and the filters written back as options.
#include "query_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "argument_registry.h"
#include "text.h"

namespace tarn_stack {
namespace {

constexpr std::array<Choice<ProfileGroup>, 5> group_names = {{
    {"kind", ProfileGroup::Kind},
    {"kernel", ProfileGroup::Kernel},
    {"operation", ProfileGroup::Operation},
    {"phase", ProfileGroup::Phase},
    {"tile", ProfileGroup::Tile},
}};

constexpr std::array<Choice<ProfileSort>, 5> sort_names = {{
    {"phase-cycles", ProfileSort::PhaseCycles},
    {"work-cycles", ProfileSort::WorkCycles},
    {"maximum-cycles", ProfileSort::MaximumCycles},
    {"samples", ProfileSort::Samples},
    {"name", ProfileSort::Name},
}};

constexpr std::array<Choice<ProfileKind>, 4> kind_names = {{
    {"compute", ProfileKind::Compute},
    {"exchange", ProfileKind::Exchange},
    {"synchronization", ProfileKind::Synchronization},
    {"idle", ProfileKind::Idle},
}};

}  // namespace

void add_query_grouping(ArgumentRegistry& arguments, QueryGrouping& grouping) {
  arguments.choice("--group-by", "GROUP_BY", grouping.group_by, group_names, {.default_text = "kernel"});
  arguments.choice("--sort-by", "SORT_BY", grouping.sort_by, sort_names, {.default_text = "phase-cycles"});
}

void add_query_grouping(ArgumentRegistry& arguments, ProfileGroup& group_by, std::optional<ProfileSort>& sort_by) {
  arguments.choice("--group-by", "GROUP_BY", group_by, group_names, {.default_text = "kernel"});
  arguments.choice("--sort-by", "SORT_BY", sort_by, sort_names);
}

void add_query_filters(ArgumentRegistry& arguments, tarn_profile::SampleFilter& filters, FilterHelp help) {
  auto shown = [help](std::string_view text) { return help == FilterHelp::Shown ? text : std::string_view(); };
  arguments.choice("--kind", "KIND", filters.kind, kind_names, shown("Keep only samples of this step kind"));
  arguments.option("--kernel", "KERNEL", filters.kernel, shown("Keep only samples whose kernel is exactly this name"));
  arguments.option("--operation-contains", "OPERATION_CONTAINS", filters.operation_contains,
                   shown("Keep only samples whose operation contains this text (case-sensitive)"));
  arguments.repeated("--tile", "TILE", filters.tiles, shown("Keep only samples of this physical tile (repeatable)"));
  arguments.repeated("--phase", "PHASE", filters.phases, shown("Keep only samples of this phase (repeatable)"));
}

void apply_query_grouping(const QueryGrouping& grouping, tarn_profile::Query& query) {
  query.group_by = grouping.group_by;
  query.sort_by = grouping.sort_by;
}

std::string filter_options_text(const tarn_profile::SampleFilter& filters) {
  std::string text;
  auto add = [&text](std::string_view option, std::string_view value) {
    const bool plain = !value.empty() && std::ranges::all_of(value, [](unsigned char c) {
      return std::isalnum(c) || std::string_view("_-./:+=,@%").find(static_cast<char>(c)) != std::string_view::npos;
    });
    fmt::format_to(std::back_inserter(text), "{}{} {}", text.empty() ? "" : " ", option,
                   plain ? std::string(value) : tarn_support::quoted(value));
  };
  if (filters.kind)
    for (const auto& choice : kind_names)
      if (choice.value == *filters.kind) add("--kind", choice.name);
  if (filters.kernel) add("--kernel", *filters.kernel);
  if (filters.operation_contains) add("--operation-contains", *filters.operation_contains);
  for (std::uint32_t tile : filters.tiles) add("--tile", std::to_string(tile));
  for (std::uint32_t phase : filters.phases) add("--phase", std::to_string(phase));
  if (filters.at_offset) add("--at-offset", std::to_string(*filters.at_offset));
  return text;
}

}  // namespace tarn_stack
