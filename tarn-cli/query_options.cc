// The query options' command-line names, in the order the help text lists
// them, and their registration with their help texts, binding each filter
// option to its field of tarn_profile::SampleFilter; and the filters put
// back into words for the tables' header lines and into options for
// messages.
#include "query_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "argument_registry.h"
#include "tarn_support.h"

namespace tarn_stack {
namespace {

// Ties the query's enumerations to their command-line names in both directions. The registration
// functions hand these tables to the argument registry along with references to the caller's
// fields, which hold the user's choices once the command line has been parsed and converted. Later
// group_name, filter_description and filter_options_text search the same tables to turn stored
// values back into names, so changing an entry changes what is accepted and what is printed
// together.
constexpr std::array<Choice<ProfileGroup>, 5> group_names = {{
    {"kind", ProfileGroup::Kind},
    {"kernel", ProfileGroup::Kernel},
    {"operation", ProfileGroup::Operation},
    {"phase", ProfileGroup::Phase},
    {"tile", ProfileGroup::Tile},
}};

// The array's size is written out: an entry beyond it does not compile, while a size raised
// without an entry leaves an extra choice without a name at the end.
constexpr std::array<Choice<ProfileSort>, 5> sort_names = {{
    {"phase-cycles", ProfileSort::PhaseCycles},
    {"work-cycles", ProfileSort::WorkCycles},
    {"maximum-cycles", ProfileSort::MaximumCycles},
    {"samples", ProfileSort::Samples},
    {"name", ProfileSort::Name},
}};

// Both functions that word the filters look a kind up here and write nothing when it is not found,
// so a new step kind needs an entry to appear in their text.
constexpr std::array<Choice<ProfileKind>, 4> kind_names = {{
    {"compute", ProfileKind::Compute},
    {"exchange", ProfileKind::Exchange},
    {"synchronization", ProfileKind::Synchronization},
    {"idle", ProfileKind::Idle},
}};

constexpr std::array<Choice<TextFormat>, 2> format_names = {{
    {"lines", TextFormat::Lines},
    {"table", TextFormat::Table},
}};

constexpr std::string_view group_help = "What the samples are grouped by";

}  // namespace

void add_query_grouping(ArgumentRegistry& arguments, QueryGrouping& grouping) {
  // The default is given as text, not as an enumerator, so it has to be spelled exactly as in the
  // table passed beside it.
  arguments.choice("--group-by", "GROUP_BY", grouping.group_by, group_names,
                   {.default_text = "kernel", .help = group_help});
  arguments.choice("--sort-by", "SORT_BY", grouping.sort_by, sort_names,
                   {.default_text = "phase-cycles", .help = "Order of the groups: largest first, or by name"});
}

// The grouping half has to stay equal to the overload above; sharing group_names and group_help
// keeps names and help the same, but the default is written in both.
void add_query_grouping(ArgumentRegistry& arguments, ProfileGroup& group_by, std::optional<ProfileSort>& sort_by) {
  arguments.choice("--group-by", "GROUP_BY", group_by, group_names, {.default_text = "kernel", .help = group_help});
  arguments.choice("--sort-by", "SORT_BY", sort_by, sort_names,
                   "Order by the new report's figures instead of by the size of the change");
}

void add_query_filters(ArgumentRegistry& arguments, tarn_profile::SampleFilter& filters) {
  arguments.choice("--kind", "KIND", filters.kind, kind_names, "Keep only samples of this step kind");
  arguments.option("--kernel", "KERNEL", filters.kernel, "Keep only samples whose kernel is exactly this name");
  arguments.option("--operation-contains", "OPERATION_CONTAINS", filters.operation_contains,
                   "Keep only samples whose operation contains this text (case-sensitive)");
  // Tiles and phases are numbers held in sets, so repeats and the order given are lost: 3, 1, 3
  // ends up as {1, 3}.
  arguments.repeated("--tile", "TILE", filters.tiles, "Keep only samples of this physical tile (repeatable)");
  arguments.repeated("--phase", "PHASE", filters.phases, "Keep only samples of this phase (repeatable)");
}

// Copies just these two fields. Filters or a sample limit already set in `query` stay as they are,
// so it can be called before or after setting them.
void apply_query_grouping(const QueryGrouping& grouping, tarn_profile::Query& query) {
  query.group_by = grouping.group_by;
  query.sort_by = grouping.sort_by;
}

void add_text_format(ArgumentRegistry& arguments, TextFormat& format, std::string_view default_name) {
  arguments.choice("--format", "FORMAT", format, format_names,
                   {.default_text = default_name,
                    .help = "Text layout: name=value lines for scripts, or an aligned table for people"});
}

// The returned view points into the static table or at a literal, so it stays valid for the whole
// run. A grouping missing from the table falls through to the last line and is named metadata.
std::string_view group_name(ProfileGroup group_by) {
  for (const Choice<ProfileGroup>& choice : group_names)
    if (choice.value == group_by) return choice.name;
  return "metadata";  // not reachable from the command line
}

std::string filter_description(const tarn_profile::SampleFilter& filters) {
  // One phrase per filter that is set, in the fixed order of the tests below rather than the order
  // on the command line.
  std::vector<std::string> parts;
  if (filters.kind)
    for (const Choice<ProfileKind>& choice : kind_names)
      if (choice.value == *filters.kind) parts.push_back(fmt::format("of kind {}", choice.name));
  // Quoting keeps a name that itself holds a comma or a space apart from the ", " that joins the
  // phrases.
  if (filters.kernel) parts.push_back(fmt::format("of kernel {}", tarn_support::quoted(*filters.kernel)));
  if (filters.operation_contains)
    parts.push_back(fmt::format("with operation containing {}", tarn_support::quoted(*filters.operation_contains)));
  // Copies the set into the vector handed to list_form, keeping the set's order: tiles given as 3,
  // 1, 3 read "[1, 3]".
  auto listed = [](const std::set<std::uint32_t>& values) {
    const std::vector<std::uint32_t> sorted(values.begin(), values.end());
    return tarn_support::list_form(sorted);
  };
  if (!filters.tiles.empty()) parts.push_back("on tiles " + listed(filters.tiles));
  if (!filters.phases.empty()) parts.push_back("in phases " + listed(filters.phases));
  // A metadata entry without a value is worded by its name alone; with one, name and value are
  // quoted separately around the equals sign.
  for (const tarn_profile::MetadataFilter& entry : filters.metadata)
    parts.push_back(entry.value ? fmt::format("with metadata {}={}", tarn_support::quoted(entry.name),
                                              tarn_support::quoted(*entry.value))
                                : fmt::format("with metadata {}", tarn_support::quoted(entry.name)));
  // Tests whether an offset is present, not its value, so offset 0 is still described.
  if (filters.at_offset) parts.push_back(fmt::format("active at offset {}", *filters.at_offset));
  if (parts.empty()) return "all samples";
  return fmt::format("samples {}", fmt::join(parts, ", "));
}

// Appends one "--option value" pair per set filter, repeating the option for each tile and phase.
// Metadata filters add nothing, having no option to stand for them.
std::string filter_options_text(const tarn_profile::SampleFilter& filters) {
  std::string text;
  auto add = [&text](std::string_view option, std::string_view value) {
    // A value stays bare only if it is non-empty and made of letters, digits and the listed
    // punctuation: gelu is written as it is, "a b" is quoted. The empty string is quoted too, or
    // its option would seem to have no value. Taking each character as unsigned char matters
    // because std::isalnum is undefined for negative values, which bytes from 0x80 up can be in a
    // plain char.
    const bool plain = !value.empty() && std::ranges::all_of(value, [](unsigned char c) {
      return std::isalnum(c) || std::string_view("_-./:+=,@%").find(static_cast<char>(c)) != std::string_view::npos;
    });
    // The separating space depends on whether anything was written before, so the first option
    // gets none, whichever filter it comes from.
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
