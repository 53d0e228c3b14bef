// The query options on a command of their own: every command-line name maps
// onto the query's value of the same name, the filters land in the
// library's SampleFilter (repeats collapsing into its sets) with their help
// texts, --format, and the filters put back into words.
#include "query_options.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "argument_registry.h"

namespace tarn_stack {
namespace {

// Puts the query options on a bare CLI::App and checks the fields they fill, the messages they
// give and the words made from the filters. Constructing the struct registers the options against
// its own members; parse then runs CLI11 followed by the registry's conversion, and only after
// both are the fields meaningful. The registry is bound to members of the same object, so an
// Options is used where it is built and not copied or moved. Most tests build a fresh one for each
// command line, so that no value carries over from an earlier parse.
struct Options {
  Options() {
    add_query_grouping(arguments, grouping);
    add_query_filters(arguments, filters);
    add_text_format(arguments, format, "table");
  }

  // The usage error's message, if any.
  std::optional<std::string> parse(std::vector<std::string> args) {
    // CLI11 takes a vector of arguments in reverse order, last one first, and consumes it from the
    // back; without this, values would come before their options.
    std::ranges::reverse(args);
    app.parse(args);
    return arguments.convert(std::nullopt);
  }

  // The order of declaration matters: `arguments` is constructed from `app`, so `app` has to come
  // first, which also makes it the last of the two destroyed.
  CLI::App app{"test", "test"};
  ArgumentRegistry arguments{app};
  QueryGrouping grouping;
  tarn_profile::SampleFilter filters;
  // Starts as Lines, the first enumerator, so finding Table after an empty command line shows that
  // the registered default was applied.
  TextFormat format{};
};

TEST(QueryOptions, NamesMapOntoTheQueryValuesOfTheSameName) {
  struct Case {
    std::string option;
    std::string name;
    // A std::function, because the three helpers below return lambdas of different types that
    // share one table.
    std::function<bool(const Options&)> holds;
  };
  // Each helper returns a predicate that captures the expected value by copy, since the helper's
  // own parameter is gone by the time the predicate runs.
  auto group = [](ProfileGroup value) { return [value](const Options& o) { return o.grouping.group_by == value; }; };
  auto sort = [](ProfileSort value) { return [value](const Options& o) { return o.grouping.sort_by == value; }; };
  // Here an optional is compared with a plain value, which is false when the optional is empty, so
  // an option that was accepted but not stored fails the case.
  auto kind = [](ProfileKind value) { return [value](const Options& o) { return o.filters.kind == value; }; };
  const std::vector<Case> cases = {
      {"--group-by", "kind", group(ProfileGroup::Kind)},
      {"--group-by", "kernel", group(ProfileGroup::Kernel)},
      {"--group-by", "operation", group(ProfileGroup::Operation)},
      {"--group-by", "phase", group(ProfileGroup::Phase)},
      {"--group-by", "tile", group(ProfileGroup::Tile)},
      {"--sort-by", "phase-cycles", sort(ProfileSort::PhaseCycles)},
      {"--sort-by", "work-cycles", sort(ProfileSort::WorkCycles)},
      {"--sort-by", "maximum-cycles", sort(ProfileSort::MaximumCycles)},
      {"--sort-by", "samples", sort(ProfileSort::Samples)},
      {"--sort-by", "name", sort(ProfileSort::Name)},
      {"--kind", "compute", kind(ProfileKind::Compute)},
      {"--kind", "exchange", kind(ProfileKind::Exchange)},
      {"--kind", "synchronization", kind(ProfileKind::Synchronization)},
      {"--kind", "idle", kind(ProfileKind::Idle)},
  };
  for (const Case& c : cases) {
    Options options;
    // Stops at a usage error, as the field checked next would not hold the parsed value.
    ASSERT_EQ(options.parse({c.option, c.name}), std::nullopt);
    EXPECT_TRUE(c.holds(options)) << c.option << " " << c.name;
  }
  // The query's metadata grouping is not reachable from the command line.
  Options options;
  // The possible values come in the order of group_names, so reordering that table changes this
  // message.
  EXPECT_EQ(options.parse({"--group-by", "metadata"}),
            "invalid value 'metadata' for '--group-by <GROUP_BY>': possible values: kind, kernel, operation, phase, "
            "tile");
}

TEST(QueryOptions, FiltersLandInTheSampleFilter) {
  Options defaults;
  ASSERT_EQ(defaults.parse({}), std::nullopt);
  EXPECT_EQ(defaults.grouping.group_by, ProfileGroup::Kernel);
  EXPECT_EQ(defaults.grouping.sort_by, ProfileSort::PhaseCycles);
  EXPECT_TRUE(defaults.filters.selects_everything());

  Options given;
  // Tile 3 is given twice, before and after other options, and tile 1 last, to show that repeats
  // need not be adjacent and collapse into {1, 3}.
  ASSERT_EQ(given.parse({"--tile", "3", "--phase", "7", "--kind", "idle", "--tile", "3", "--kernel", "mm",
                         "--operation-contains", "", "--tile", "1"}),
            std::nullopt);
  tarn_profile::SampleFilter expected;
  expected.kind = tarn_profile::StepKind::Idle;
  expected.kernel = "mm";
  expected.operation_contains = "";  // given, so set: it matches every operation
  expected.tiles = {1, 3};
  expected.phases = {7};
  EXPECT_EQ(given.filters, expected);

  Options wrong;
  // 4294967296 is 2^32, one more than a 32-bit unsigned phase can hold; it has to be refused, not
  // wrapped round to phase 0.
  EXPECT_EQ(wrong.parse({"--phase", "4294967296"}),
            "invalid value '4294967296' for '--phase <PHASE>': number too large to fit in target type");
}

// Every command that filters shows the same texts.
TEST(QueryOptions, FiltersCarryTheirHelpTexts) {
  // The bracketed list after the --kind text is not part of the help string passed at
  // registration; it is added for a choice option from its table's names, in table order.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"--kind", "Keep only samples of this step kind\n[possible values: compute, exchange, synchronization, idle]"},
      {"--kernel", "Keep only samples whose kernel is exactly this name"},
      {"--operation-contains", "Keep only samples whose operation contains this text (case-sensitive)"},
      {"--tile", "Keep only samples of this physical tile (repeatable)"},
      {"--phase", "Keep only samples of this phase (repeatable)"},
  };
  Options options;
  // get_option throws if no option has that name, so a renamed option fails here as well as a
  // changed text.
  for (const auto& [name, help] : shown) EXPECT_EQ(options.app.get_option(name)->get_description(), help);
}

TEST(QueryOptions, TextFormat) {
  Options defaulted;
  ASSERT_EQ(defaulted.parse({}), std::nullopt);
  EXPECT_EQ(defaulted.format, TextFormat::Table);
  Options lines;
  ASSERT_EQ(lines.parse({"--format", "lines"}), std::nullopt);
  EXPECT_EQ(lines.format, TextFormat::Lines);
  Options wrong;
  EXPECT_EQ(wrong.parse({"--format", "json"}),
            "invalid value 'json' for '--format <FORMAT>': possible values: lines, table");
}

TEST(QueryOptions, FilterDescription) {
  struct Case {
    std::vector<std::string> args;
    std::string description;
  };
  // The last case gives the phase first and the kind last, yet the kind leads the description,
  // whose order is fixed. Its kernel holds one backslash, which the quoted form doubles; the C++
  // literal doubles each again, hence four.
  const std::vector<Case> cases = {
      {{}, "all samples"},
      {{"--kind", "compute"}, "samples of kind compute"},
      {{"--tile", "3", "--tile", "1", "--tile", "3"}, "samples on tiles [1, 3]"},
      {{"--phase", "7", "--kernel", "a\\b", "--operation-contains", "", "--kind", "idle"},
       "samples of kind idle, of kernel \"a\\\\b\", with operation containing \"\", in phases [7]"},
  };
  for (const Case& c : cases) {
    Options options;
    ASSERT_EQ(options.parse(c.args), std::nullopt);
    EXPECT_EQ(filter_description(options.filters), c.description) << testing::PrintToString(c.args);
  }
  // Filled in by hand because none of the options registered here sets metadata or an offset. One
  // entry has a value and the other has none, to cover both wordings.
  tarn_profile::SampleFilter beyond_the_command_line;
  beyond_the_command_line.metadata = {{"invocations", "4"}, {"tag", std::nullopt}};
  beyond_the_command_line.at_offset = 550;
  EXPECT_EQ(filter_description(beyond_the_command_line),
            "samples with metadata \"invocations\"=\"4\", with metadata \"tag\", active at offset 550");
}

// Needs an app of its own: Options already registers --group-by and --sort-by with the other
// overload, and CLI11 refuses a second option of the same name.
TEST(QueryOptions, SortWithoutADefault) {
  CLI::App app{"test", "test"};
  ArgumentRegistry arguments(app);
  ProfileGroup group_by{};
  std::optional<ProfileSort> sort_by;
  add_query_grouping(arguments, group_by, sort_by);
  std::vector<std::string> none;
  app.parse(none);
  ASSERT_EQ(arguments.convert(std::nullopt), std::nullopt);
  // The two options differ when absent: the grouping takes its default, while the order stays
  // empty so that the command can tell it was not given.
  EXPECT_EQ(group_by, ProfileGroup::Kernel);
  EXPECT_EQ(sort_by, std::nullopt);
}

}  // namespace
}  // namespace tarn_stack
