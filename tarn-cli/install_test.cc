// `cmake --install` as a user runs it, into a scratch prefix: exactly the
// program, the simulated device library, the man page and the bash
// completion land there, the man page holds every command's help, and the
// installed program runs from the prefix with an empty environment and
// nothing of the build tree.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <set>

#include "command_line.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarn_testing::read_file;
using tarn_testing::run_process;

class Install : public testing::Test {
 protected:
  // One install for the whole suite, removed after it.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<tarn_testing::ScratchDir>();
    auto installed = run_process({TARN_CMAKE_COMMAND, "--install", TARN_BUILD_DIR, "--prefix", prefix().string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static fs::path prefix() { return scratch_->path() / "prefix"; }

  // The installed program with an empty environment but `env`, in the
  // scratch directory.
  static tarn_testing::ProcessResult run_installed(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back((prefix() / "bin/tarn-cli").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.cwd = scratch_->path()});
  }

  static std::unique_ptr<tarn_testing::ScratchDir> scratch_;
};

std::unique_ptr<tarn_testing::ScratchDir> Install::scratch_;

// The names of the table's commands and each one's long options.
std::vector<std::pair<std::string, std::vector<std::string>>> commands_and_options() {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  tarn_stack::describe_command_line([&](const CLI::App&, std::span<const tarn_stack::DescribedCommand> described) {
    for (const tarn_stack::DescribedCommand& command : described) {
      if (!command.arguments) continue;
      std::vector<std::string> options;
      for (const CLI::Option* option : command.command.get_options())
        for (const std::string& name : option->get_lnames()) options.push_back("--" + name);
      commands.emplace_back(command.command.get_name(), options);
    }
  });
  return commands;
}

// A name as roff shows it: hyphens escaped.
std::string roff(std::string_view text) {
  std::string escaped;
  for (char c : text) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

TEST_F(Install, PutsTheProgramTheDeviceLibraryTheManPageAndTheCompletionUnderThePrefix) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix()))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix()).string());
  EXPECT_EQ(files, (std::set<std::string>{"bin/tarn-cli", "lib/tarn-cli/libtarn_sim.so", "share/man/man1/tarn-cli.1",
                                          "share/bash-completion/completions/tarn-cli"}));
  EXPECT_NE(fs::status(prefix() / "bin/tarn-cli").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(Install, TheManPageHoldsTheProgramsAndEveryCommandsHelp) {
  const std::string page = read_file(prefix() / "share/man/man1/tarn-cli.1");
  EXPECT_NE(page.find("\n.SH NAME\ntarn-cli \\- Low\\-level Kelvara TARN tools\n"), std::string::npos);
  EXPECT_NE(page.find("\"tarn-cli " TARN_CLI_VERSION "\""), std::string::npos) << "the version";
  EXPECT_NE(page.find("\\-\\-version"), std::string::npos) << "the program's own options";
  const auto commands = commands_and_options();
  ASSERT_GE(commands.size(), 14u);
  for (const auto& [name, options] : commands) {
    // The command's section runs to the next one; it shows every option of
    // the command's help.
    const std::size_t start = page.find(".SS " + roff(name) + "\n");
    ASSERT_NE(start, std::string::npos) << name;
    const std::string section = page.substr(start, page.find(".SS ", start + 1) - start);
    for (const std::string& option : options) EXPECT_NE(section.find(roff(option)), std::string::npos) << name << option;
  }
}

TEST_F(Install, TheCompletionIsInstalledForTarnCli) {
  auto completed = run_process({"/bin/bash", "--norc", "--noprofile", "-c",
                                "source \"$1\" && COMP_WORDS=(tarn-cli profile-q) COMP_CWORD=1 && _tarn_cli && "
                                "complete -p tarn-cli && echo \"${COMPREPLY[@]}\"",
                                "bash", (prefix() / "share/bash-completion/completions/tarn-cli").string()});
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(completed.out, "complete -F _tarn_cli tarn-cli\nprofile-query\n");
}

TEST_F(Install, TheInstalledProgramRunsOnItsOwn) {
  auto version = run_installed({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "tarn-cli " TARN_CLI_VERSION "\n");

  // A profile command and the viewer page, whose template is built in.
  const fs::path report = scratch_->path() / "report.tpr";
  auto made = run_process({TARN_PROFILE_FIXTURES, "--bench", report.string(), "2000", "8"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto inspected = run_installed({"profile-inspect", report.string()}, {"TARN_LOG=off"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out, tarn_testing::run_cli({"profile-inspect", report.string()}, {.env = {{"TARN_LOG", "off"}}}).out);
  auto rendered = run_installed({"profile-render", report.string(), "-o", "page.html"}, {"TARN_LOG=off"});
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_NE(read_file(scratch_->path() / "page.html").find("<html"), std::string::npos);

  // No library comes from the build tree.
  for (const char* file : {"bin/tarn-cli", "lib/tarn-cli/libtarn_sim.so"}) {
    auto libraries = run_process({"/usr/bin/ldd", (prefix() / file).string()});
    EXPECT_EQ(libraries.status, 0) << libraries.err;
    EXPECT_EQ(libraries.out.find(TARN_BUILD_DIR), std::string::npos) << file << ":\n" << libraries.out;
  }

  // The device commands on the installed simulated device, found beside the
  // installed program on PATH.
  auto probed = run_process({"/usr/bin/env", "-i", "PATH=" + (prefix() / "bin").string() + ":/usr/bin:/bin",
                             "TARN_LOG=off", TARN_SOURCE_DIR "/scripts/with-simulated-device", "tarn-cli",
                             "device-probe"},
                            {.cwd = scratch_->path()});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "deviceProbe=PASS\n");
}

}  // namespace
