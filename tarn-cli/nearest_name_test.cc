// nearest_name over the program's own command names and one command's
// options: what a typo finds, and that nothing far away is suggested.
#include "nearest_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_stack {
namespace {

TEST(EditDistance, CountsEachEditOnce) {
  struct Case {
    std::string from;
    std::string to;
    std::size_t distance;
  };
  // "ca" to "abc" tells the two variants of the distance apart: unrestricted Damerau-Levenshtein
  // would swap to "ac" and then insert "b" between the pair for 2, while the restricted form gives
  // 3. "kitten" to "sitting" takes two substitutions and one insertion.
  const std::vector<Case> cases = {
      {"", "", 0},           {"abc", "", 3},        {"", "abc", 3},         {"query", "query", 0},
      {"qeury", "query", 1},  // a swap of neighbours
      {"limt", "limit", 1},  {"limitt", "limit", 1}, {"lumit", "limit", 1}, {"JSON", "json", 0},
      {"ca", "abc", 3},      // a swapped pair is not edited again
      {"kitten", "sitting", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_distance(c.from, c.to), c.distance) << c.from << " -> " << c.to;
}

TEST(NearestName, SuggestsOnlyWhatIsNear) {
  // Many names share the start "profile-", which makes that start ambiguous, while "kern" begins
  // just one of them.
  const std::vector<std::string> commands = {"kernel-compile", "object-inspect", "object-link", "package-inspect",
                                             "profile-inspect", "profile-extract", "profile-render",
                                             "profile-calibrate", "profile-query", "profile-diff", "profile-export",
                                             "device-probe", "load", "host-run", "help"};
  // The list holds both --kind and --kernel, but "--k" is refused for its length before any starts
  // are compared. "--ti" is long enough and fits only --tile, since --threshold parts from it at
  // the second letter.
  const std::vector<std::string> options = {"-h", "--help", "--group-by", "--sort-by", "--kind", "--kernel",
                                            "--operation-contains", "--tile", "--phase", "--threshold",
                                            "--fail-on-regression", "--limit", "--format", "--json"};
  // Each case points at the list it is looked up in, so commands and options share one table;
  // nullopt means that nothing may be suggested.
  struct Case {
    std::string typed;
    const std::vector<std::string>* names;
    std::optional<std::string> nearest;
  };
  // Several cases sit on the edge of the cut-off. "prof-query" has 10 characters, so 3 edits are
  // allowed, and it lacks exactly the 3 letters "ile". "-limit" has 5 bare characters, so 1 edit
  // is allowed, and the missing dash uses it, because the distance is taken over the names with
  // their dashes. "compile" may be 2 edits away but is 7 from kernel-compile, and it is the end of
  // that name, not its start.
  const std::vector<Case> cases = {
      {"profile-qeury", &commands, "profile-query"},
      {"profile-querry", &commands, "profile-query"},
      {"prof-query", &commands, "profile-query"},
      {"Profile-Diff", &commands, "profile-diff"},
      {"lod", &commands, "load"},
      {"hepl", &commands, "help"},
      {"kern", &commands, "kernel-compile"},  // the start of one name
      {"profile-", &commands, std::nullopt},  // the start of many
      {"profile-xyz", &commands, std::nullopt},
      {"compile", &commands, std::nullopt},
      {"x", &commands, std::nullopt},
      {"--limt", &options, "--limit"},
      {"-limit", &options, "--limit"},
      {"--jsn", &options, "--json"},
      {"--JSON", &options, "--json"},
      {"--treshold", &options, "--threshold"},
      {"--group_by", &options, "--group-by"},
      {"--fail", &options, "--fail-on-regression"},
      {"--ti", &options, "--tile"},
      {"--k", &options, std::nullopt},  // too short to guess from
      {"--x", &options, std::nullopt},
      {"--verbose", &options, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_name(c.typed, *c.names), c.nearest) << c.typed;
}

}  // namespace
}  // namespace tarn_stack
