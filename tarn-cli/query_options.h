// The options of the profile commands that select and group samples through
// the profile query: how matches are grouped and the groups ordered
// (--group-by, --sort-by), which samples match (--kind, --kernel,
// --operation-contains, --tile, --phase), and how the result is laid out as
// text (--format). Each option carries its one help text here, the same for
// every command that registers it; the header lines of the result tables
// describe the grouping and filters in words from here too.
//
// The filters go straight into the library's own type: a command that
// filters keeps a tarn_profile::SampleFilter in its record, registers it
// with one call, and hands it to the query, the comparison or the export:
//
//   struct ProfileQuery : QueryGrouping { Path profile; tarn_profile::SampleFilter filters; ... };
//   add_query_grouping(arguments, command);
//   add_query_filters(arguments, command.filters);
//   ...
//   tarn_profile::Query query{command.filters};
//   apply_query_grouping(command, query);
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// --group-by GROUP_BY (default kernel) and --sort-by SORT_BY (default
// phase-cycles), by the names kind, kernel, operation, phase, tile and
// phase-cycles, work-cycles, maximum-cycles, samples, name.
void add_query_grouping(ArgumentRegistry& arguments, QueryGrouping& grouping);
// The same two options for a command with an order of its own: --sort-by
// without a default, empty when not given.
void add_query_grouping(ArgumentRegistry& arguments, ProfileGroup& group_by, std::optional<ProfileSort>& sort_by);

// --kind KIND (compute, exchange, synchronization, idle), --kernel KERNEL,
// --operation-contains OPERATION_CONTAINS, and the repeatable --tile TILE
// and --phase PHASE (decimal), whose repeats collapse into the filter's
// sets. The filter's other fields are not set from these options:
// profile-query registers --at-offset itself, and metadata filters are not
// reachable from the command line.
void add_query_filters(ArgumentRegistry& arguments, tarn_profile::SampleFilter& filters);

void apply_query_grouping(const QueryGrouping& grouping, tarn_profile::Query& query);

// How a result is printed as text: name=value lines for programs, or an
// aligned table for people.
enum class TextFormat { Lines, Table };

// --format FORMAT (lines, table), defaulting to `default_name`.
void add_text_format(ArgumentRegistry& arguments, TextFormat& format, std::string_view default_name);

// The command-line name of a grouping ("kernel", "tile", ...).
std::string_view group_name(ProfileGroup group_by);

// The filters in words, for a table's header line: "all samples", or for
// example `samples of kind compute, of kernel "k", on tiles [1, 3], active
// at offset 550`.
std::string filter_description(const tarn_profile::SampleFilter& filters);

// The filters as the options that set them, for messages: "--kind compute
// --kernel gelu --tile 1 --tile 3" (with --at-offset when set); a value
// that is not a plain word is in quoted form. Empty when nothing filters.
std::string filter_options_text(const tarn_profile::SampleFilter& filters);

}  // namespace tarn_stack
