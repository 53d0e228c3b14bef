// Documents on standard output, through the binary: every command that
// writes one (object-inspect, --json, -o -) writes the document alone, its
// log lines going to standard error in the same format; -o - writes exactly
// the bytes the file would hold, with the result line on standard error;
// and a standard output that cannot be written is an error, not a silent
// loss.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "elf_writer.h"
#include "package_builder.h"
#include "process.h"
#include "profile_steps.h"

extern char** environ;

namespace {

using namespace tarn_cli_testing;
using Args = std::vector<std::string>;

// base.tpr and new.tpr: `samples` samples on 4 tiles of three kernels, new
// with one kernel slower; and k.o, a device object.
void write_inputs(const ScratchDir& dir, std::uint32_t samples) {
  for (const char* name : {"base.tpr", "new.tpr"}) {
    const std::uint32_t slower = std::string_view(name) == "new.tpr" ? 3 : 0;
    ProfileReport report{1'500'000'000, {}};
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      TileProfile profile{tile, {}};
      std::uint32_t at = 100 * tile;
      for (std::uint32_t i = 0; i < samples / 4; ++i) {
        const std::uint32_t kernel = i % 3;
        const std::uint32_t cycles = 20 + kernel * 10 + (kernel == 0 ? slower : 0);
        profile.samples.push_back(sample({.operation = "layer" + std::to_string(i % 7) + "/op",
                                          .kernel = "kernel_" + std::to_string(kernel), .phase = i / 3},
                                         at, at + cycles));
        at += cycles + 1;
      }
      report.tiles.push_back(std::move(profile));
    }
    tarn_package_builder::write_profile(dir / name, report);
  }
  tarn_elf_testing::ObjectWriter writer;
  std::uint32_t text = writer.add_text(".text", std::string(8, '\0'));
  writer.add_symbol({.name = "main", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  tarn_testing::write_file(dir / "k.o", writer.build());
}

struct Document {
  Args args;
  bool json;  // the document is JSON (else a page or folded stacks)
};

// Every command with a document on standard output.
const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {{"object-inspect", "k.o"}, true},
      {{"profile-query", "base.tpr", "--json"}, true},
      {{"profile-query", "base.tpr", "--json", "--samples", "3", "--group-by", "tile"}, true},
      {{"profile-diff", "base.tpr", "new.tpr", "--json"}, true},
      {{"profile-phases", "new.tpr", "--json"}, true},
      {{"profile-phases", "new.tpr", "--json", "--baseline", "base.tpr"}, true},
      {{"profile-export", "base.tpr", "-o", "-", "--format", "trace-json"}, true},
      {{"profile-export", "base.tpr", "-o", "-", "--format", "folded", "--kind", "compute"}, false},
      {{"profile-render", "base.tpr", "-o", "-"}, false},
      {{"profile-render", "new.tpr", "-o", "-", "--baseline", "base.tpr"}, false},
  };
  return all;
}

// With the default log settings (info, colours) and with JSON log lines,
// standard output is the document alone and "command completed" is the
// last line on standard error.
TEST(DocumentOnStandardOutput, IsTheDocumentAloneWithTheLogOnStandardError) {
  ScratchDir dir;
  write_inputs(dir, 400);
  for (const Document& document : documents()) {
    for (bool json_log : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(document.args) + (json_log ? " with JSON log lines" : ""));
      std::map<std::string, std::optional<std::string>> env = {{"TARN_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}};
      env["TARN_LOG_FORMAT"] = json_log ? std::optional<std::string>("json") : std::nullopt;
      auto result = tarn_testing::run_cli(document.args, {.env = env, .cwd = dir.path()});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("command completed"), std::string::npos);
      if (document.json) {
        EXPECT_TRUE(nlohmann::json::accept(result.out)) << result.out.substr(result.out.size() - 200);
      } else {
        EXPECT_EQ(result.out.find("\x1b["), std::string::npos);
      }
      const auto err = lines_of(result.err);
      ASSERT_FALSE(err.empty());
      if (json_log) {
        EXPECT_EQ(nlohmann::json::parse(err.back())["fields"]["message"], "command completed") << err.back();
      } else {
        EXPECT_TRUE(err.back().ends_with("command completed")) << err.back();
        EXPECT_NE(err.back().find("\x1b[32m INFO\x1b[0m"), std::string::npos) << err.back();
      }
    }
  }
}

// -o - gives the bytes -o FILE writes; the result line, naming "-" as the
// output, moves to standard error. The reports are large enough for
// outputs of several mebibytes, written in many pieces.
TEST(DocumentOnStandardOutput, DashWritesTheBytesOfTheFile) {
  ScratchDir dir;
  write_inputs(dir, 120'000);
  for (const Document& document : documents()) {
    auto dash = std::ranges::find(document.args, "-");
    if (dash == document.args.end()) continue;
    SCOPED_TRACE(testing::PrintToString(document.args));
    Args to_file = document.args;
    to_file[static_cast<std::size_t>(dash - document.args.begin())] = "document.out";
    auto file = tarn_testing::run_cli(to_file, {.cwd = dir.path()});
    ASSERT_EQ(file.status, 0) << file.err;
    const auto file_lines = lines_of(tarn_testing::strip_timestamps(file.out));
    ASSERT_EQ(file_lines.size(), 2u) << file.out;
    const std::string written = tarn_testing::read_file(dir / "document.out");
    // Folded stacks sum the samples into a few lines; the rest is large.
    const bool folded = std::ranges::find(document.args, "folded") != document.args.end();
    EXPECT_GT(written.size(), folded ? 0 : std::size_t{2} << 20);

    auto streamed = tarn_testing::run_cli(document.args, {.cwd = dir.path()});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_TRUE(streamed.out == written) << "standard output differs from the file: " << streamed.out.size()
                                         << " bytes against " << written.size();
    const std::string result_line = file_lines[0].substr(0, file_lines[0].rfind("output=")) + "output=-";
    EXPECT_EQ(lines_of(tarn_testing::strip_timestamps(streamed.err)),
              (std::vector<std::string>{result_line, "  INFO command completed"}));
  }
}

TEST(DocumentOnStandardOutput, ADatabaseCannotStream) {
  ScratchDir dir;
  // Refused before the report is read: the report need not exist.
  auto result = run({"profile-export", "missing.tpr", "-o", "-", "--format", "sqlite"}, dir);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: an SQLite database cannot be written to standard output (-o -): give a file name\n");
}

// Runs tarn-cli with `args` in `dir`, its standard output a pipe whose
// reading end is already closed, as after `| head` has quit.
tarn_testing::ProcessResult run_into_closed_pipe(const Args& args, const ScratchDir& dir) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::close(ends[0]);
  const std::string err_path = (dir / "err.txt").string();
  Args argv = {tarn_testing::cli_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  tarn_testing::ProcessResult result;
  result.status = tarn_testing::wait_process(pid);
  result.err = tarn_testing::read_file(err_path);
  return result;
}

// A reader that went away and a full device are reported (status 1, the
// system's error as cause); the command does not report success.
TEST(DocumentOnStandardOutput, WriteFailuresAreReported) {
  ScratchDir dir;
  write_inputs(dir, 400);
  for (const Document& document : documents()) {
    if (std::ranges::find(document.args, "-") == document.args.end()) continue;
    SCOPED_TRACE(testing::PrintToString(document.args));
    auto closed = run_into_closed_pipe(document.args, dir);
    EXPECT_EQ(closed.status, 1);
    EXPECT_TRUE(closed.err.starts_with("Error: cannot write standard output\n\nCaused by:\n")) << closed.err;
    EXPECT_NE(closed.err.find("Broken pipe (os error 32)"), std::string::npos) << closed.err;
    EXPECT_EQ(closed.err.find("command completed"), std::string::npos) << closed.err;

    Args argv = {tarn_testing::cli_binary()};
    argv.insert(argv.end(), document.args.begin(), document.args.end());
    const int pid = tarn_testing::start_process(argv, {.cwd = dir.path()}, "/dev/full", dir / "err.txt");
    const int status = tarn_testing::wait_process(pid);
    const std::string full = tarn_testing::read_file(dir / "err.txt");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(full.starts_with("Error: cannot write standard output\n\nCaused by:\n")) << full;
    EXPECT_NE(full.find("No space left on device (os error 28)"), std::string::npos) << full;
  }
}

}  // namespace
