// The repository's scripts as a user runs them: scripts/with-simulated-device
// (which library it preloads, the device settings it derives from the
// tarn-cli command line, and real device commands through it) and
// scripts/demo with both output streams going to one file.
#include <gtest/gtest.h>

#include <algorithm>

#include "../tarn-sim/sim_testing.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarn_testing::ProcessResult;
using tarn_testing::read_file;
using tarn_testing::run_process;
using tarn_testing::ScratchDir;
using Environment = std::map<std::string, std::optional<std::string>>;

const std::string script_path = TARN_SOURCE_DIR "/scripts/with-simulated-device";

// The settings a command sees, as a stand-in tarn-cli prints them.
constexpr const char* print_settings =
    "#!/bin/sh\n"
    "printf 'LD_PRELOAD=%s\\nTARN_SIM_DEVICE=%s\\nTARN_SIM_PACKAGE=%s\\n' \"$LD_PRELOAD\" "
    "\"${TARN_SIM_DEVICE-unset}\" \"${TARN_SIM_PACKAGE-unset}\"\n";

// Without the sanitizer's runtime, which a sanitizer build puts first.
std::string without_sanitizer(const std::string& preload) {
  std::string rest;
  std::size_t start = 0;
  while (start <= preload.size()) {
    std::size_t end = std::min(preload.find(':', start), preload.size());
    std::string entry = preload.substr(start, end - start);
    if (entry.find("/libasan.so") == std::string::npos) rest += (rest.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  return rest;
}

// Two stand-in tarn-cli programs, each with a simulated device library
// where the script looks for one: an installed PREFIX/bin/tarn-cli with
// PREFIX/lib/tarn-cli/, and a build's BUILD/tarn-cli/tarn-cli with
// BUILD/tarn-sim/.
class WithSimulatedDevice : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [program, library] : {std::pair{installed_cli(), installed_library()}, {built_cli(), built_library()}}) {
      fs::create_directories(program.parent_path());
      fs::create_directories(library.parent_path());
      tarn_testing::write_file(program, print_settings);
      fs::permissions(program, fs::perms::owner_all);
      fs::create_symlink(TARN_SIM_LIBRARY, library);
    }
    // The same under another name, a command that is no tarn-cli.
    tarn_testing::write_file(dir_ / "print-settings", print_settings);
    fs::permissions(dir_ / "print-settings", fs::perms::owner_all);
  }

  fs::path installed_cli() const { return dir_ / "prefix/bin/tarn-cli"; }
  fs::path installed_library() const { return dir_ / "prefix/lib/tarn-cli/libtarn_sim.so"; }
  fs::path built_cli() const { return dir_ / "build/tarn-cli/tarn-cli"; }
  fs::path built_library() const { return dir_ / "build/tarn-sim/libtarn_sim.so"; }

  // Runs the script on `command` in the scratch directory, with none of the
  // simulator's settings but those of `env`.
  ProcessResult run(std::vector<std::string> command, Environment env = {}) {
    for (const char* name : {"LD_PRELOAD", "TARN_SIM_LIBRARY", "TARN_SIM_DEVICE", "TARN_SIM_PACKAGE", "TARN_BUILD_DIR"})
      env.try_emplace(name, std::nullopt);
    command.insert(command.begin(), script_path);
    return run_process(command, {.env = env, .cwd = dir_.path()});
  }

  ScratchDir dir_;
};

TEST_F(WithSimulatedDevice, PreloadsTheLibraryAndDerivesTheDeviceSettings) {
  const std::string here = dir_.path().string();
  const std::string installed = installed_cli().string(), built = built_cli().string();
  struct Case {
    std::string what;
    std::vector<std::string> command;
    Environment env;
    std::string preload, device, package;
  };
  const Case cases[] = {
      {"an installed tarn-cli", {installed, "device-probe"}, {}, installed_library(), "unset", "unset"},
      {"a built tarn-cli", {built, "device-probe"}, {}, built_library(), "unset", "unset"},
      {"the one on PATH", {"tarn-cli", "device-probe"}, {{"PATH", (dir_ / "prefix/bin").string() + ":/usr/bin:/bin"}},
       installed_library(), "unset", "unset"},
      {"a command run through another", {"/usr/bin/env", built, "device-probe"}, {}, built_library(), "unset", "unset"},
      {"--device", {built, "device-probe", "--device", "/dev/tarn7"}, {}, built_library(), "/dev/tarn7", "unset"},
      {"--device=", {built, "device-probe", "--device=/dev/tarn7"}, {}, built_library(), "/dev/tarn7", "unset"},
      {"the package of host-run",
       {built, "host-run", "--device", "/dev/tarn7", "--input", "step=s.in", "demo.tarn", "boot.elf", "d.cfg", "step"},
       {}, built_library(), "/dev/tarn7", here + "/demo.tarn"},
      {"the package of load", {built, "load", "/data/demo.tarn", "boot.elf", "d.cfg", "--final-mark", "2"}, {},
       built_library(), "unset", "/data/demo.tarn"},
      {"settings already made", {built, "load", "--device", "/dev/tarn7", "demo.tarn", "boot.elf", "d.cfg"},
       {{"TARN_SIM_DEVICE", "/dev/tarn3"}, {"TARN_SIM_PACKAGE", "/data/other.tarn"}}, built_library(), "/dev/tarn3",
       "/data/other.tarn"},
      {"no package for other commands", {built, "package-inspect", "demo.tarn"}, {}, built_library(), "unset",
       "unset"},
      {"TARN_SIM_LIBRARY first", {built, "device-probe"}, {{"TARN_SIM_LIBRARY", installed_library().string()}},
       installed_library(), "unset", "unset"},
      // Space-separated as the loader also takes it; a name the loader finds.
      {"after what is preloaded", {built, "device-probe"}, {{"LD_PRELOAD", "libm.so.6 "}},
       "libm.so.6:" + built_library().string(), "unset", "unset"},
      // (The sanitizer's runtime first in a sanitizer build, or the script
      // itself could not start.)
      {"not twice", {built, "device-probe"}, {{"LD_PRELOAD", tarn_sim_testing::preload(built_library().string())}},
       built_library(), "unset", "unset"},
      {"this repository's build for other commands", {"./print-settings"},
       {{"TARN_BUILD_DIR", (dir_ / "build").string()}}, built_library(), "unset", "unset"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.command, c.env);
    ASSERT_EQ(result.status, 0) << c.what << ": " << result.err;
    const std::vector<std::string> lines = tarn_testing::lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << c.what << ": " << result.out;
    const std::string preload = lines[0].substr(std::string("LD_PRELOAD=").size());
    EXPECT_EQ(without_sanitizer(preload), c.preload) << c.what;
    // A sanitizer build's library needs the sanitizer's runtime first.
    if (without_sanitizer(preload) != preload) {
      EXPECT_NE(preload.substr(0, preload.find(':')).find("/libasan.so"), std::string::npos) << c.what;
    }
    EXPECT_EQ(lines[1], "TARN_SIM_DEVICE=" + c.device) << c.what;
    EXPECT_EQ(lines[2], "TARN_SIM_PACKAGE=" + c.package) << c.what;
  }
}

TEST_F(WithSimulatedDevice, FailsWithoutACommandOrALibrary) {
  ProcessResult bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("with-simulated-device COMMAND"), std::string::npos) << bare.err;

  ProcessResult missing = run({built_cli().string(), "device-probe"}, {{"TARN_SIM_LIBRARY", "/nonexistent/lib.so"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "with-simulated-device: TARN_SIM_LIBRARY names no file: /nonexistent/lib.so\n");

  // A command that is not a built or installed tarn-cli, no build and
  // nothing on PATH: no library to be found.
  ProcessResult nowhere = run({"sh", "-c", "true"},
                              {{"TARN_BUILD_DIR", (dir_ / "nothing").string()}, {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("no simulated device library"), std::string::npos) << nowhere.err;
}

// Real device commands through the script, on the demo package: the
// simulator stands behind the node --device names and runs the package it
// was given from the command line.
TEST(WithSimulatedDeviceOnTheDemo, RunsTheDeviceCommands) {
  ScratchDir dir;
  auto step = [&](std::vector<std::string> argv) {
    ProcessResult result = run_process(argv, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
  };
  step({TARN_DEMO_BINARY, "object", "kernel.o"});
  step({tarn_testing::cli_binary(), "object-link", "kernel.o", "-o", "tile.bin", "--base", "0x4c010", "--entry",
        "main"});
  step({TARN_DEMO_BINARY, "bundle", "tile.bin", "0x4c010", "64", "."});

  const std::string node = (dir / "tarn0").string();
  const Environment env = {{"TARN_LOG", "off"},
                           {"LD_PRELOAD", std::nullopt},
                           {"TARN_SIM_LIBRARY", std::nullopt},
                           {"TARN_SIM_DEVICE", std::nullopt},
                           {"TARN_SIM_PACKAGE", std::nullopt}};
  ProcessResult probe = run_process({script_path, tarn_testing::cli_binary(), "device-probe", "--device", node},
                                    {.env = env, .cwd = dir.path()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "deviceProbe=PASS\n");

  ProcessResult run = run_process({script_path, tarn_testing::cli_binary(), "host-run", "--device", node, "demo.tarn",
                                   "bootloader.elf", "device.cfg", "--input", "step=step.in", "--output",
                                   "step=step.out", "step"},
                                  {.env = env, .cwd = dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "calls=1 hostRun=PASS\n");
  // The device's output rule: byte i is input byte (i mod n) + 1.
  std::string expected = read_file(dir / "step.in");
  for (char& byte : expected) byte = static_cast<char>(static_cast<unsigned char>(byte) + 1);
  EXPECT_EQ(read_file(dir / "step.out"), expected);
}

// `scripts/demo > log 2>&1` keeps every line, in order: the file holds what
// the demo prints when its output goes to a pipe, and nothing goes to
// standard error that a pipe would not show in place.
TEST(Demo, KeepsTheWholeLogWhenBothStreamsGoToOneFile) {
  ScratchDir dir;
  const std::string out = (dir / "demo-output").string(), log = (dir / "log").string();
  const Environment env = {{"TARN_DEMO_SKIP_BUILD", "1"}, {"TARN_BUILD_DIR", TARN_BUILD_DIR},
                           {"NO_COLOR", "1"},             {"TARN_LOG", "off"},
                           {"LD_PRELOAD", std::nullopt},  {"TARN_SIM_LIBRARY", std::nullopt}};
  ProcessResult to_file = run_process({"/bin/sh", "-c", "exec \"$0\" \"$1\" > \"$2\" 2>&1",
                                       TARN_SOURCE_DIR "/scripts/demo", out, log},
                                      {.env = env});
  ASSERT_EQ(to_file.status, 0) << read_file(log);
  ProcessResult to_pipe = run_process({TARN_SOURCE_DIR "/scripts/demo", out}, {.env = env});
  ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
  EXPECT_EQ(to_pipe.err, "");

  const std::string text = read_file(log);
  EXPECT_EQ(text, to_pipe.out);
  const std::vector<std::string> lines = tarn_testing::lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "demo: files go to " + out);
  EXPECT_EQ(lines.back(), "  file://" + out + "/comparison.html");
  // What came before object-link, the link's own result line, and what
  // follows, in this order.
  auto next = lines.begin();
  for (const std::string line :
       {"$ tarn-cli object-inspect kernel.o", "  \"architecture\": \"Vardell\",",
        "$ tarn-cli object-link kernel.o -o tile.bin --base 0x4c010 --entry main",
        "base=0x4c000 entry=0x4c010 bytes=31 symbols=2", "$ scripts/with-simulated-device tarn-cli device-probe",
        "deviceProbe=PASS", "calls=3 hostRun=PASS"}) {
    next = std::find(next, lines.end(), line);
    ASSERT_NE(next, lines.end()) << "missing or out of order: " << line << "\n" << text;
  }
}

}  // namespace
