// profile-export run as the real binary: the result line and the filters,
// the example queries of docs/export.md run by the sqlite3 program against
// profile-query --json, the output replaced whole or not at all, and the
// errors for a bad output path and a bad report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "package_builder.h"
#include "process.h"
#include "tarn_package.h"

namespace {

using nlohmann::json;
using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_package::TileProfile;
using tarn_testing::ScratchDir;

// Tests the profile-export command by running the real binary on a report built in memory and
// written to a scratch directory as p.tprof. The expected counts come from the fixed tile and step
// lengths of that report, while the documented SQL queries are checked against what profile-query
// prints for the same file, so the two commands must agree. Other tests compare error text, exit
// status and the directory contents after successful and failed exports. A test has to write
// p.tprof before it exports or queries, since the helpers pass that relative name to processes
// started in the scratch directory.
tarn_testing::ProcessResult run(const std::vector<std::string>& args, const ScratchDir& dir) {
  // Logging is switched off because several tests compare the whole error text. The working
  // directory lets the tests pass short relative paths, which come back unchanged in the result
  // line.
  return tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
}

std::shared_ptr<const ProfileStep> step(ProfileStepKind kind, std::string operation, std::string kernel,
                                        std::uint32_t phase, std::vector<tarn_package::ProfileMetadata> metadata = {}) {
  ProfileStep s = tarn_package_builder::make_step(0, kind, std::move(operation), std::move(kernel));
  s.phase = phase;
  s.metadata = std::move(metadata);
  // The step is shared by pointer, so one object serves the samples of all six tiles.
  return tarn_package::share_step(std::move(s));
}

// Six tiles of five steps each, lengths varying by tile, at 1.5 GHz; one
// kernel name with a quote, a backslash and a newline.
ProfileReport layered_report() {
  const auto matmul = step(ProfileStepKind::Compute, "layer0/matmul", "matmul_f32", 0, {{"shape", "64x64"}});
  const auto exchange = step(ProfileStepKind::Exchange, "layer0/exchange", "", 1);
  const auto sync = step(ProfileStepKind::Synchronization, "barrier", "", 2);
  const auto odd = step(ProfileStepKind::Compute, "layer1/odd", "odd\"k\\\n", 3, {{"shape", "8x8"}});
  const auto idle = step(ProfileStepKind::Idle, "idle", "", 4);
  ProfileReport report{1'500'000'000, {}};
  // Samples of a tile touch: each starts where the one before ended. Tile 10 starts at cycle 1000
  // and its samples end at 1300, 1380, 1430, 1550 and 1590; each later tile starts 37 cycles after
  // the one before. Changing a length or a start changes the counts expected by the time window
  // test.
  for (std::uint32_t t = 0; t < 6; ++t) {
    TileProfile tile{10 + t, {}};
    std::uint32_t at = 1000 + 37 * t;
    // The elements of the braced list must share one type. The lengths that use t are unsigned, so
    // the constant ones need the u suffix.
    for (const auto& [s, length] : {std::pair{matmul, 300 + 10 * t}, std::pair{exchange, 80 + t},
                                    std::pair{sync, 50u}, std::pair{odd, 120 + 7 * t}, std::pair{idle, 40u}}) {
      tile.samples.push_back(CycleSample{s, at, at + length});
      at += length;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

// The ```sql blocks of docs/export.md, in order.
std::vector<std::string> documented_queries() {
  std::ifstream file(TARN_EXPORT_DOCUMENT);
  std::stringstream text;
  text << file.rdbuf();
  const std::string part = text.str();
  // A file that cannot be opened also leaves the text empty, so this reports its path.
  EXPECT_FALSE(part.empty()) << TARN_EXPORT_DOCUMENT;
  std::vector<std::string> queries;
  // The negated class matches newlines too, so one block may span many lines, but a query
  // containing a backtick would not be found.
  const std::regex block("```sql\n([^`]*)```");
  // The iterator refers to both the text and the regex, so both are named variables that outlive
  // the loop. Group 1 is the query without its fences.
  for (auto it = std::sregex_iterator(part.begin(), part.end(), block); it != std::sregex_iterator(); ++it)
    queries.push_back((*it)[1]);
  return queries;
}

// Rows of `sql` as the sqlite3 program prints them in JSON mode.
json sqlite3_rows(const std::filesystem::path& database, const std::string& sql) {
  auto result = tarn_testing::run_process({TARN_SQLITE3, "-json", "-readonly", database.string()}, {.stdin_text = sql});
  EXPECT_EQ(result.status, 0) << result.err;
  // In JSON mode sqlite3 prints nothing at all for a query without rows, and parsing an empty text
  // would throw, so that case becomes an empty array.
  return result.out.empty() ? json::array() : json::parse(result.out);
}

json query_json(const ScratchDir& dir, std::vector<std::string> options) {
  // The command and its fixed arguments go in front of the caller's options. A limit of 0 does not
  // empty the list: the tile query below expects all six groups with it.
  options.insert(options.begin(), {"profile-query", "p.tprof", "--json", "--limit", "0"});
  auto result = run(options, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  return json::parse(result.out);
}

TEST(ProfileExport, ResultLineAndFilters) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.tprof", layered_report());
  struct Case {
    std::vector<std::string> options;
    int samples;
  };
  // With five samples on each of six tiles, compute matches two steps per tile (12) and "layer"
  // three (18). Repeated options widen a filter and a repeated value counts once, so tiles 10, 12
  // and 10 give 2 x 5 = 10. Different options narrow each other: phases 1 and 4 on tile 15 give 2.
  // Matching is case-sensitive, and an export of no samples still succeeds.
  const Case cases[] = {
      {{}, 30},
      {{"--kind", "compute"}, 12},
      {{"--kernel", "matmul_f32"}, 6},
      {{"--operation-contains", "layer"}, 18},
      {{"--tile", "10", "--tile", "12", "--tile", "10"}, 10},
      {{"--phase", "1", "--phase", "4", "--tile", "15"}, 2},
      {{"--operation-contains", "LAYER"}, 0},
  };
  for (const char* format : {"sqlite", "trace-json", "folded"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"profile-export", "p.tprof", "-o", "out", "--format", format};
      args.insert(args.end(), c.options.begin(), c.options.end());
      SCOPED_TRACE(testing::PrintToString(args));
      auto result = run(args, dir);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out,
                fmt::format("profile=p.tprof format={} samples={} output=out\n", format, c.samples));
      // profile-query selects the same samples.
      std::vector<std::string> query = {"profile-query", "p.tprof"};
      query.insert(query.end(), c.options.begin(), c.options.end());
      EXPECT_NE(run(query, dir).out.find(fmt::format(" matched={}/30 ", c.samples)), std::string::npos);
    }
  }
}

// A window of time keeps the samples that overlap it, whole; times with a
// unit go through the report's clock (1.5 GHz: 0.4us is 600 cycles).
TEST(ProfileExport, WindowOfTime) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.tprof", layered_report());
  // Times count from the earliest start, cycle 1000, and the end is exclusive: up to 300 only the
  // six matmul samples match, as tile 10's exchange starts exactly there. From 600 on, tile 10 has
  // nothing left (its last sample ends at 590), tiles 11 to 13 keep two samples each, tile 14
  // three and tile 15 four, which makes 13. Five of those are compute samples.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--to", "1"}, 1},
      {{"--from", "0", "--to", "300"}, 6},
      {{"--to", "0.2us"}, 6},
      {{"--from", "600"}, 13},
      {{"--from", "0.4us"}, 13},
      {{"--from", "400ns", "--kind", "compute"}, 5},
      {{"--from", "0.0004ms", "--to", "1ms"}, 13},
  };
  for (const auto& [options, samples] : cases) {
    std::vector<std::string> args = {"profile-export", "p.tprof", "-o", "out", "--format", "folded"};
    args.insert(args.end(), options.begin(), options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = run(args, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, fmt::format("profile=p.tprof format=folded samples={} output=out\n", samples));
  }
}

TEST(ProfileExport, DocumentedQueriesGiveTheNumbersOfProfileQuery) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.tprof", layered_report());
  ASSERT_EQ(run({"profile-export", "p.tprof", "-o", "p.sqlite", "--format", "sqlite"}, dir).status, 0);
  const std::vector<std::string> queries = documented_queries();
  // Stops here on a different count, because the queries are picked by position below. A block
  // added to the document or moved within it needs a matching change in this test.
  ASSERT_EQ(queries.size(), 3u);

  // 1: samples and work cycles per kernel group.
  json expected = json::array();
  // The arrays are compared element by element, so the groups must be requested in the order in
  // which the documented query returns its rows.
  const json by_kernel = query_json(dir, {"--sort-by", "work-cycles"});
  for (const json& group : by_kernel["groups"])
    expected.push_back({{"name", group["name"]}, {"samples", group["sampleCount"]}, {"work_cycles", group["workCycles"]}});
  EXPECT_EQ(sqlite3_rows(dir / "p.sqlite", queries[0]), expected);

  // 2: per tile and kind, the work cycles of a tile group of that kind.
  const json per_tile = sqlite3_rows(dir / "p.sqlite", queries[1]);
  // The two compute steps of a tile fall into one row, which leaves four kinds for each of the six
  // tiles.
  EXPECT_EQ(per_tile.size(), 6u * 4u);
  for (const char* kind : {"compute", "exchange", "synchronization", "idle"}) {
    const json by_tile = query_json(dir, {"--group-by", "tile", "--kind", kind});
    EXPECT_EQ(by_tile["groups"].size(), 6u);
    for (const json& group : by_tile["groups"]) {
      const auto tile = group["dimensions"]["physicalTile"].get<std::string>();
      // profile-query gives the tile as a string and the database as a number, so the number is
      // turned into text before comparing.
      const auto row = std::find_if(per_tile.begin(), per_tile.end(), [&](const json& r) {
        return std::to_string(r["physical_tile"].get<int>()) == tile && r["kind"] == kind;
      });
      // Must be fatal, since the row is dereferenced next.
      ASSERT_NE(row, per_tile.end()) << tile << " " << kind;
      EXPECT_EQ((*row)["work_cycles"], group["workCycles"]);
      // Milliseconds times 1000 are microseconds. One cycle at 1.5 GHz is about 0.00067 us, so the
      // tolerance stays below a single cycle. Tile 10's compute samples, for example, last 300 +
      // 120 = 420 cycles, or 0.28 us.
      EXPECT_NEAR((*row)["work_us"].get<double>(), group["phaseMs"].get<double>() * 1000, 0.0005);
    }
  }

  // 3: the longest compute samples.
  json longest = json::array();
  // By the built lengths the five longest are the matmul samples of tiles 15 down to 11, from 350
  // to 310 cycles. No two are equal, so the order is fixed without a tie-break.
  const json compute = query_json(dir, {"--kind", "compute", "--samples", "5"});
  for (const json& sample : compute["samples"]) {
    const json& metadata = sample["metadata"];
    // A sample without metadata would become a JSON null, which is how sqlite3 prints NULL. Taking
    // the first entry is enough because the compute steps carry only a shape.
    longest.push_back({{"physical_tile", sample["physicalTile"]},
                       {"offset_cycles", sample["offset"]},
                       {"duration_cycles", sample["duration"]},
                       {"operation", sample["operation"]},
                       {"shape", metadata.empty() ? json() : metadata[0]["value"]}});
  }
  EXPECT_EQ(sqlite3_rows(dir / "p.sqlite", queries[2]), longest);
}

// Names of everything in `dir`, sorted.
std::vector<std::string> listing(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, and callers compare the list with a fixed one.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProfileExport, OutputIsReplacedWholeOrNotAtAll) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.tprof", layered_report());
  tarn_testing::write_file(dir / "bad.tprof", "not a report");
  for (const char* format : {"sqlite", "trace-json", "folded"}) {
    SCOPED_TRACE(format);
    // Written again for each format, since the previous round left its own export under this name.
    tarn_testing::write_file(dir / "out", "old");
    // A rejected report leaves the old output and no temporary file.
    auto rejected = run({"profile-export", "bad.tprof", "-o", "out", "--format", format}, dir);
    EXPECT_EQ(rejected.status, 1);
    // It is named, with the reader's error and its cause, as profile-query
    // reports them ("Error: X", "", "Caused by:", "    Y"), as causes.
    const auto query = tarn_testing::lines_of(run({"profile-query", "bad.tprof"}, dir).err);
    ASSERT_EQ(query.size(), 4u);
    // substr(7) drops "Error: " and substr(4) the indentation of the cause. The export puts its
    // own message on top, so the query's error and cause become causes numbered 0 and 1.
    EXPECT_EQ(rejected.err, "Error: reading report bad.tprof\n\nCaused by:\n    0: " + query[0].substr(7) +
                                "\n    1: " + query[3].substr(4) + "\n");
    EXPECT_EQ(tarn_testing::read_file(dir / "out"), "old");
    // Comparing the full listing catches a leftover temporary file whatever its name.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"bad.tprof", "out", "p.tprof"}));
    // A successful export replaces it.
    EXPECT_EQ(run({"profile-export", "p.tprof", "-o", "out", "--format", format}, dir).status, 0);
    EXPECT_NE(tarn_testing::read_file(dir / "out"), "old");
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"bad.tprof", "out", "p.tprof"}));
    // A device is written in place: /dev/null takes any export.
    auto discarded = run({"profile-export", "p.tprof", "-o", "/dev/null", "--format", format}, dir);
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    EXPECT_EQ(discarded.out, fmt::format("profile=p.tprof format={} samples=30 output=/dev/null\n", format));
  }
}

TEST(ProfileExport, UnwritableOutputNamesThePath) {
  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "p.tprof", layered_report());
  std::filesystem::create_directory(dir / "locked");
  // Without write permission nothing can be created inside, while read and execute still let the
  // test look into the directory at the end.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes anywhere
  for (const char* format : {"sqlite", "trace-json", "folded"}) {
    auto missing = run({"profile-export", "p.tprof", "-o", "no/such/dir/out.db", "--format", format}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Error: cannot create no/such/dir/out.db\n\nCaused by:\n    No such file or directory (os error 2)\n");
    if (!root) {
      auto locked = run({"profile-export", "p.tprof", "-o", "locked/out", "--format", format}, dir);
      EXPECT_EQ(locked.status, 1);
      EXPECT_NE(locked.err.find("Error: cannot create locked/out"), std::string::npos) << locked.err;
    }
  }
  // Holds for root as well, because the locked exports are then not attempted.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "locked"));
  // Deleting entries of a directory needs write permission on it, so the permission is given back
  // before the scratch directory goes away.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
}

TEST(ProfileExport, HelpAndUsage) {
  ScratchDir dir;
  auto help = run({"profile-export", "--help"}, dir);
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"The profile report to export", "The file to write", "What to write",
                           "[possible values: sqlite, trace-json, folded]", "Keep only samples of this step kind",
                           "Keep only samples whose kernel", "Keep only samples whose operation contains",
                           "Keep only samples of this physical tile", "Keep only samples of this phase"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  // profile-query shows the same texts for its filters.
  EXPECT_NE(run({"profile-query", "--help"}, dir).out.find("Keep only samples of this step kind"), std::string::npos);

  // Wrong usage exits with 2, unlike the 1 of a failed export. No p.tprof exists in this
  // directory, so a 2 also shows that the arguments are checked before the report is opened.
  EXPECT_EQ(run({"profile-export", "p.tprof", "-o", "out"}, dir).status, 2);
  EXPECT_EQ(run({"profile-export", "p.tprof", "-o", "out", "--format", "csv"}, dir).status, 2);
}

}  // namespace
