// The handlers' file helpers: the error forms handlers report (a package
// given for a report, or the reverse, named as such by every command that
// reads one), outputs that replace a file whole, report files written and
// read back, and paths shown with ill-formed UTF-8 replaced (also as
// profile-render prints them).
#include "handler_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package_builder.h"
#include "process.h"

namespace tarn_stack {
namespace {

namespace fs = std::filesystem;
using tarn_testing::ScratchDir;

// Exercises the handlers' file helpers on real files, with a scratch folder in every test. One
// small report, tile 5 busy from cycle 10 to cycle 30, is the shared payload: it is written and
// read back, sent to places that cannot take it, and rendered by the command-line program run as a
// child process. Most errors are compared as whole text, so a change of wording fails here.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

tarn_package::ProfileReport one_tile_report() {
  tarn_package::ProfileReport report;
  report.clock_hz = 1000;
  tarn_package::ProfileStep step =
      tarn_package_builder::make_step(0, tarn_package::ProfileStepKind::Compute, "layer/op", "kernel");
  report.tiles.push_back({5, {tarn_package::CycleSample{tarn_package::share_step(step), 10, 30}}});
  return report;
}

TEST(HandlerFiles, ErrorsAreTheBareSystemError) {
  ScratchDir dir;
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(read_whole_file(dir / "none").error().text, missing);
  EXPECT_EQ(read_application(dir / "none").error().text, missing);
  EXPECT_EQ(read_profile_report(dir / "none").error().text, missing);
  EXPECT_EQ(write_whole_file(dir / "no-dir" / "out", "x").error().text, missing);
  EXPECT_EQ(write_profile_report(dir / "no-dir" / "out", one_tile_report()).error().text, missing);
  // The path exists here, so this error has to come from the attempt to read it and not from a
  // check for existence.
  EXPECT_EQ(read_whole_file(dir.path()).error().text, "Is a directory (os error 21)");
  // A reader's rejection is its PackageError.
  tarn_testing::write_file(dir / "bad.tprof", "not a report");
  auto bad = read_profile_report(dir / "bad.tprof");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Cap'n Proto error: ")) << bad.error().text;
}

// Through the binary: every profile command given a package and every
// package command given a report fails with status 1, naming the file and
// what it is; commands that name the file they read say which one it was.
TEST(HandlerFiles, AFileOfTheWrongKindIsNamedAsSuch) {
  ScratchDir dir;
  tarn_package_builder::write_package(dir / "app.tarn", tarn_package_builder::minimal_application());
  tarn_package_builder::write_profile(dir / "run.tpr", one_tile_report());
  tarn_testing::write_file(dir / "bootloader.elf", "");
  tarn_testing::write_file(dir / "device.cfg", "");
  const std::string package = "app.tarn is an application package, not a profile report\n";
  const std::string report = "run.tpr is a profile report, not an application package\n";
  auto caused = [](const std::string& context, const std::string& cause) {
    return "Error: " + context + "\n\nCaused by:\n    " + cause;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"profile-inspect", "app.tarn"}, "Error: " + package},
      {{"profile-query", "app.tarn"}, "Error: " + package},
      {{"profile-query", "app.tarn", "--json"}, "Error: " + package},
      {{"profile-render", "app.tarn", "-o", "page.html"}, "Error: " + package},
      {{"profile-render", "app.tarn", "-o", "-"}, caused("reading report app.tarn", package)},
      {{"profile-render", "app.tarn", "-o", "page.html", "--baseline", "run.tpr"},
       caused("reading report app.tarn", package)},
      {{"profile-render", "run.tpr", "-o", "page.html", "--baseline", "app.tarn"},
       caused("reading baseline report app.tarn", package)},
      {{"profile-calibrate", "run.tpr", "app.tarn", "-o", "db.json", "--build-id", "b"},
       caused("reading app.tarn", package)},
      {{"profile-export", "app.tarn", "-o", "out.folded", "--format", "folded"},
       caused("reading report app.tarn", package)},
      {{"profile-diff", "app.tarn", "run.tpr"}, caused("reading base report app.tarn", package)},
      {{"profile-diff", "run.tpr", "app.tarn"}, caused("reading new report app.tarn", package)},
      {{"package-inspect", "run.tpr"}, "Error: " + report},
      {{"package-inspect", "run.tpr", "--bindings", "--tile", "0"}, "Error: " + report},
      {{"profile-extract", "run.tpr", "device.out", "-o", "out.tpr"}, "Error: " + report},
      {{"load", "run.tpr", "bootloader.elf", "device.cfg"}, "Error: " + report},
      {{"host-run", "run.tpr", "bootloader.elf", "device.cfg", "step"}, "Error: " + report},
  };
  auto run = [&dir](const std::vector<std::string>& args) {
    return tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(entries_in(dir.path()), 4u) << "no output written";
  // Each kind still reads where it belongs.
  EXPECT_EQ(run({"profile-inspect", "run.tpr"}).status, 0);
  EXPECT_EQ(run({"package-inspect", "app.tarn"}).status, 0);
}

TEST(HandlerFiles, OutputsReplaceTheFileWhole) {
  ScratchDir dir;
  tarn_testing::write_file(dir / "out", "a much longer old content");
  ASSERT_TRUE(write_whole_file(dir / "out", "new"));
  // The old content is longer on purpose: writing over it without truncating would leave "newuch
  // longer old content".
  EXPECT_EQ(tarn_testing::read_file(dir / "out"), "new");

  ASSERT_TRUE(write_profile_report(dir / "run.tprof", one_tile_report()));
  auto report = read_profile_report(dir / "run.tprof");
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 5u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 30u);
  // The two entries are "out" and "run.tprof".
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no temporary file left behind";

  // A device is written in place; a failed write is the writer's error.
  auto full = write_profile_report("/dev/full", one_tile_report());
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC, so this reaches the error
  // path after the open.
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text.find("No space left on device"), std::string::npos) << full.error().text;
}

// Only replacing an existing regular file can destroy an input; a new file
// or a device written in place cannot.
TEST(HandlerFiles, OutputsOverInputsAreRefusedOnlyWhenTheyWouldDestroyOne) {
  ScratchDir dir;
  tarn_testing::write_file(dir / "in", "input");
  tarn_testing::write_file(dir / "other", "other");
  // The file that does not exist comes first and the match comes last, so the check must get past
  // an input it cannot compare and search the whole list.
  const std::vector<Path> inputs = {dir / "missing", dir / "other", dir / "in"};
  EXPECT_TRUE(refuse_output_over_input(dir / "new", inputs));
  EXPECT_TRUE(refuse_output_over_input(dir / "other2", inputs));
  const Path null_device = "/dev/null";
  EXPECT_TRUE(refuse_output_over_input(null_device, std::span(&null_device, 1)));
  // An existing file may be replaced when there is no input it could be.
  EXPECT_TRUE(refuse_output_over_input(dir / "in", {}));
  auto refused = refuse_output_over_input(dir / "in", inputs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "output " + (dir / "in").string() + " is the same file as input " +
                                      (dir / "in").string());
  // With no cause attached, the report stays a single message.
  EXPECT_EQ(refused.error().cause, nullptr);
}

TEST(HandlerFiles, PathsShowIllFormedBytesAsOneReplacementEach) {
  EXPECT_EQ(display_path("plain/caf\xc3\xa9.tprof"), "plain/caf\xc3\xa9.tprof");
  // E2 82 is the start of a three-byte sequence that is cut off, and gives one replacement; FF and
  // FE cannot occur in UTF-8 and give one each, so three in all.
  EXPECT_EQ(display_path("a\xe2\x82-\xff\xfe.html"), "a\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.html");

  ScratchDir dir;
  tarn_package_builder::write_profile(dir / "run.tprof", one_tile_report());
  auto rendered = tarn_testing::run_cli({"profile-render", "run.tprof", "-o", "odd\xe2\x82.html"},
                                        {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(rendered.out, "profile=run.tprof tiles=1 output=odd\xEF\xBF\xBD.html\n");
  // The name on disk keeps its raw bytes; the replacement belongs to the printed line alone.
  EXPECT_TRUE(fs::exists(dir / "odd\xe2\x82.html"));
}

}  // namespace
}  // namespace tarn_stack
