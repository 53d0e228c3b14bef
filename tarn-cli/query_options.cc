// The query options' command-line names, in the order the help text lists
// them, and their registration.
#include "query_options.h"

#include <array>

#include "argument_registry.h"

namespace tarn_stack {
namespace {

// Ties the command-line spellings of the query options to the profile query's enumerations and
// carries the parsed values into a tarn_profile::Query. The add functions hand the registry the
// command's own fields as targets, so they run before parsing and the apply functions after it,
// when those fields hold their values. Grouping and filters are registered and copied separately,
// so a command can take one without the other.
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
  // The default is given by its command-line name, so it has to stay spelled like an entry of
  // group_names. The overload below repeats it.
  arguments.choice("--group-by", "GROUP_BY", grouping.group_by, group_names, "kernel");
  arguments.choice("--sort-by", "SORT_BY", grouping.sort_by, sort_names, "phase-cycles");
}

void add_query_grouping(ArgumentRegistry& arguments, ProfileGroup& group_by, std::optional<ProfileSort>& sort_by) {
  arguments.choice("--group-by", "GROUP_BY", group_by, group_names, "kernel");
  arguments.choice("--sort-by", "SORT_BY", sort_by, sort_names);
}

void add_query_filters(ArgumentRegistry& arguments, QueryFilters& filters) {
  arguments.choice("--kind", "KIND", filters.kind, kind_names);
  arguments.option("--kernel", "KERNEL", filters.kernel);
  arguments.option("--operation-contains", "OPERATION_CONTAINS", filters.operation_contains);
  arguments.repeated("--tile", "TILE", filters.tile);
  arguments.repeated("--phase", "PHASE", filters.phase);
}

void describe_query_filters(ArgumentRegistry& arguments) {
  // Texts are attached by option name, so these names must match the ones registered in
  // add_query_filters.
  arguments.describe("--kind", "Keep only samples of this step kind");
  arguments.describe("--kernel", "Keep only samples whose kernel is exactly this name");
  arguments.describe("--operation-contains", "Keep only samples whose operation contains this text (case-sensitive)");
  arguments.describe("--tile", "Keep only samples of this physical tile (repeatable)");
  arguments.describe("--phase", "Keep only samples of this phase (repeatable)");
}

void apply_query_grouping(const QueryGrouping& grouping, tarn_profile::Query& query) {
  query.group_by = grouping.group_by;
  query.sort_by = grouping.sort_by;
}

void apply_query_filters(const QueryFilters& filters, tarn_profile::Query& query) {
  query.kind = filters.kind;
  query.kernel = filters.kernel;
  query.operation_contains = filters.operation_contains;
  // The assignments above replace what the query held, while these inserts add to it. Tiles 3, 3,
  // 5 put into an empty set leave {3, 5}, and an empty vector adds nothing.
  query.tiles.insert(filters.tile.begin(), filters.tile.end());
  query.phases.insert(filters.phase.begin(), filters.phase.end());
}

}  // namespace tarn_stack
