// The query options on a command of their own: every command-line name maps
// onto the query's value of the same name, the filters land in the
// library's SampleFilter (repeats collapsing into its sets), and their help
// texts are shown only when asked for.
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

struct Options {
  explicit Options(FilterHelp help = FilterHelp::Hidden) {
    add_query_grouping(arguments, grouping);
    add_query_filters(arguments, filters, help);
  }

  // The usage error's message, if any.
  std::optional<std::string> parse(std::vector<std::string> args) {
    std::ranges::reverse(args);
    app.parse(args);
    return arguments.convert(std::nullopt);
  }

  CLI::App app{"test", "test"};
  ArgumentRegistry arguments{app};
  QueryGrouping grouping;
  tarn_profile::SampleFilter filters;
};

TEST(QueryOptions, NamesMapOntoTheQueryValuesOfTheSameName) {
  struct Case {
    std::string option;
    std::string name;
    std::function<bool(const Options&)> holds;
  };
  auto group = [](ProfileGroup value) { return [value](const Options& o) { return o.grouping.group_by == value; }; };
  auto sort = [](ProfileSort value) { return [value](const Options& o) { return o.grouping.sort_by == value; }; };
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
    ASSERT_EQ(options.parse({c.option, c.name}), std::nullopt);
    EXPECT_TRUE(c.holds(options)) << c.option << " " << c.name;
  }
  // The query's metadata grouping is not reachable from the command line.
  Options options;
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
  EXPECT_EQ(wrong.parse({"--phase", "4294967296"}),
            "invalid value '4294967296' for '--phase <PHASE>': number too large to fit in target type");
}

TEST(QueryOptions, FilterHelpIsShownOnlyWhenAsked) {
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"--kind", "Keep only samples of this step kind [possible values: compute, exchange, synchronization, idle]"},
      {"--kernel", "Keep only samples whose kernel is exactly this name"},
      {"--operation-contains", "Keep only samples whose operation contains this text (case-sensitive)"},
      {"--tile", "Keep only samples of this physical tile (repeatable)"},
      {"--phase", "Keep only samples of this phase (repeatable)"},
  };
  Options with_help(FilterHelp::Shown);
  Options without_help;
  for (const auto& [name, help] : shown) {
    EXPECT_EQ(with_help.app.get_option(name)->get_description(), help);
    EXPECT_EQ(without_help.app.get_option(name)->get_description(),
              name == "--kind" ? "[possible values: compute, exchange, synchronization, idle]" : "")
        << name;
  }
}

TEST(QueryOptions, SortWithoutADefault) {
  CLI::App app{"test", "test"};
  ArgumentRegistry arguments(app);
  ProfileGroup group_by{};
  std::optional<ProfileSort> sort_by;
  add_query_grouping(arguments, group_by, sort_by);
  std::vector<std::string> none;
  app.parse(none);
  ASSERT_EQ(arguments.convert(std::nullopt), std::nullopt);
  EXPECT_EQ(group_by, ProfileGroup::Kernel);
  EXPECT_EQ(sort_by, std::nullopt);
}

}  // namespace
}  // namespace tarn_stack
