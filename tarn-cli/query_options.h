// The options of the profile commands that select and group samples through
// the profile query: how matches are grouped and the groups ordered
// (--group-by, --sort-by), and which samples match (--kind, --kernel,
// --operation-contains, --tile, --phase).
//
// A command that takes them derives its record from QueryGrouping and/or
// QueryFilters, registers each group with one call and copies the parsed
// values into its tarn_profile::Query:
//
//   struct ProfileQuery : QueryGrouping, QueryFilters { Path profile; ... };
//   add_query_grouping(arguments, command);
//   add_query_filters(arguments, command);
//   ...
//   tarn_profile::Query query;
//   apply_query_grouping(command, query);
//   apply_query_filters(command, query);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn_profile.h"

namespace tarn_stack {

class ArgumentRegistry;

// The command line's names for the query's enumerations.
using ProfileGroup = tarn_profile::GroupBy;
using ProfileSort = tarn_profile::SortBy;
using ProfileKind = tarn_profile::StepKind;

struct QueryGrouping {
  ProfileGroup group_by{};
  ProfileSort sort_by{};
};

struct QueryFilters {
  std::optional<ProfileKind> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::vector<std::uint32_t> tile;   // as given, repeats included
  std::vector<std::uint32_t> phase;  // as given, repeats included
};

// --group-by GROUP_BY (default kernel) and --sort-by SORT_BY (default
// phase-cycles), by the names kind, kernel, operation, phase, tile and
// phase-cycles, work-cycles, maximum-cycles, samples, name.
void add_query_grouping(ArgumentRegistry& arguments, QueryGrouping& grouping);
// The same two options for a command with an order of its own: --sort-by
// without a default, empty when not given.
void add_query_grouping(ArgumentRegistry& arguments, ProfileGroup& group_by, std::optional<ProfileSort>& sort_by);

// --kind KIND (compute, exchange, synchronization, idle), --kernel KERNEL,
// --operation-contains OPERATION_CONTAINS, and the repeatable --tile TILE
// and --phase PHASE (decimal).
void add_query_filters(ArgumentRegistry& arguments, QueryFilters& filters);

// Help texts for the options of add_query_filters, for commands that show
// them (profile-query keeps its filters without).
void describe_query_filters(ArgumentRegistry& arguments);

void apply_query_grouping(const QueryGrouping& grouping, tarn_profile::Query& query);
// Tiles and phases become sets: repeats collapse.
void apply_query_filters(const QueryFilters& filters, tarn_profile::Query& query);

}  // namespace tarn_stack
