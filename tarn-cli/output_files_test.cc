// The commands that write a file (profile-export in each of its formats),
// run as the real binary, and what they do to the file they write: a write
// that fails (here under a lowered file-size limit) leaves the old file
// exactly as it was and no temporary file beside it; an output that is one
// of the command's own inputs (by name, hard link or symbolic link) is
// refused before anything is read or written.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "../tarn-sim/sim_testing.h"
#include "elf_writer.h"
#include "package_builder.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
namespace builder = tarn_package_builder;
namespace pkg = tarn_package;
using tarn_testing::read_file;
using tarn_testing::write_file;

constexpr const char* device_node = "/dev/tarn-output-files-test";
// The lowered file-size limit: one 512-byte block. The simulated device
// sizes a 512 KiB memory file for its register window, so host-run runs
// under a 1 MiB limit and writes more than that.
constexpr std::size_t block_limit_bytes = 512;
constexpr std::size_t device_limit_bytes = 1 << 20;

std::string link_object() {
  tarn_elf_testing::ObjectWriter writer;
  auto text = writer.add_text(".text", std::string(4096, '\x11'));
  writer.add_symbol({.name = "start", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
  return writer.build();
}

// 64 profiled steps on tile 0, with counters 0, 10, 20, ... in run.bin.
pkg::Application profiled_application() {
  pkg::Application app = builder::minimal_application();
  constexpr std::uint32_t steps = 64;
  app.outputs.push_back({.name = "profile.cycles", .dtype = "u32", .shape = {steps + 1},
                         .slices = {{.tile = 0, .tile_address = 0x51000, .file_offset = 0, .size = 4 * (steps + 1)}}});
  pkg::TileProfilePlan plan{.physical_tile = 0};
  for (std::uint32_t i = 0; i < steps; ++i)
    plan.steps.push_back(builder::make_step(i, pkg::ProfileStepKind::Compute, "layer" + std::to_string(i) + "/matmul",
                                            "kernel" + std::to_string(i % 8)));
  app.profile_tiles.push_back(plan);
  return app;
}

std::string cycle_counters() {
  std::string bytes;
  for (std::uint32_t i = 0; i <= 64; ++i)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((i * 10) >> (8 * b)));
  return bytes;
}

pkg::ProfileReport kernel_report() {
  pkg::ProfileReport report{1000, {pkg::TileProfile{0, {}}}};
  for (std::uint32_t i = 0; i < 30; ++i) {
    pkg::ProfileStep step = builder::make_step(i, pkg::ProfileStepKind::Compute, "op" + std::to_string(i),
                                               "kernel" + std::to_string(i));
    report.tiles[0].samples.push_back({pkg::share_step(std::move(step)), i * 10, i * 10 + 7});
  }
  return report;
}

// 64 tiles (one loader batch) and one call, "big", that takes 4 bytes and
// returns 1.5 MiB.
pkg::Application hosted_application() {
  pkg::Application app = builder::minimal_application();
  app.tiles.clear();
  for (std::uint32_t t = 0; t < 64; ++t)
    app.tiles.push_back({.physical_tile = t, .entry_point = 0x4C010, .command_address = 0x4C010,
                         .diagnostic_address = 0x4C010,
                         .segments = {{.address = 0x4C010, .memory_size = 16, .data = std::vector<std::uint8_t>(16, 1)}}});
  auto& exchange = app.host_exchange;
  exchange.startup_mark = 3;
  exchange.command_page = 1;
  exchange.pages = {{.index = 1, .size = 100}, {.index = 2, .size = 2 << 20}};
  exchange.attach_order = {1, 2};
  exchange.calls.push_back({.name = "big", .command = 7, .phases = 1,
                            .inputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = 4}},
                            .outputs = {{.page = 2, .page_offset = 100, .file_offset = 0, .size = 3 << 19}},
                            .input_batch_ends = {1}, .output_batch_ends = {1}});
  return app;
}

std::string bootloader() {
  tarn_elf_testing::ObjectWriter writer;
  writer.file_type = ET_EXEC;
  writer.add_segment({.address = 0x4C000, .data = std::string(16, '\x5a')});
  return writer.build();
}

// A command that writes one file, with the inputs it reads, and its error
// report when writing result.out fails with EFBIG.
struct Writer {
  std::string name;
  std::vector<std::string> inputs;
  std::size_t limit_bytes;
  std::function<std::vector<std::string>(const std::string& output)> arguments;
  std::string failed_write = "Error: File too large (os error 27)\n";
};

// The exports name the file they could not write.
const std::string export_failed_write =
    "Error: cannot write result.out\n\nCaused by:\n    File too large (os error 27)\n";

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"object-link", {"a.o"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"object-link", "a.o", "-o", out, "--entry", "start"};
       }},
      {"host-run", {"host.tarn", "boot.elf", "config.bin", "in.bin"}, device_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"host-run", "host.tarn", "boot.elf", "config.bin", "--device", device_node,
                                         "--input", "big=in.bin", "--output", "big=" + out, "big"};
       }},
      {"profile-extract", {"app.tarn", "run.bin"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-extract", "app.tarn", "run.bin", "-o", out};
       }},
      {"profile-calibrate", {"p.profile"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-calibrate", "p.profile", "-o", out, "--build-id", "b1"};
       }},
      {"profile-render", {"p.profile"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-render", "p.profile", "-o", out};
       }},
      {"profile-export sqlite", {"p.profile"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-export", "p.profile", "-o", out, "--format", "sqlite"};
       }, "Error: cannot write result.out\n\nCaused by:\n    SQLite error: disk I/O error\n"},
      {"profile-export trace-json", {"p.profile"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-export", "p.profile", "-o", out, "--format", "trace-json"};
       }, export_failed_write},
      {"profile-export folded", {"p.profile"}, block_limit_bytes, [](const std::string& out) {
         return std::vector<std::string>{"profile-export", "p.profile", "-o", out, "--format", "folded"};
       }, export_failed_write},
  };
  return all;
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "a.o", link_object());
    builder::write_package(dir / "host.tarn", hosted_application());
    write_file(dir / "boot.elf", bootloader());
    write_file(dir / "config.bin", std::string("TARNCFG1\0\0\0\0", 12));
    write_file(dir / "in.bin", "abcd");
    builder::write_package(dir / "app.tarn", profiled_application());
    write_file(dir / "run.bin", cycle_counters());
    builder::write_profile(dir / "p.profile", kernel_report());
    for (const auto& item : fs::directory_iterator(dir.path())) inputs[item.path().filename()] = read_file(item.path());
  }

  // Runs tarn-cli in the folder, with the simulated device preloaded (by
  // the shell, so that only tarn-cli runs with it) and, when asked, the
  // file-size limit lowered and SIGXFSZ ignored, so that a write past the
  // limit fails with EFBIG instead of ending the process. The device's
  // trace is a file too: it is kept only without the limit.
  tarn_testing::ProcessResult run(const std::vector<std::string>& arguments, std::size_t limit_bytes = 0) {
    const bool limited = limit_bytes != 0;
    std::string script = "export LD_PRELOAD=\"$TEST_PRELOAD\"; ";
    if (limited) script += "trap '' XFSZ; ulimit -f " + std::to_string(limit_bytes / 512) + "; ";
    script += "exec \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", tarn_testing::cli_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    fs::remove(dir / "trace");
    return tarn_testing::run_process(
        argv, {.env = {{"TEST_PRELOAD", tarn_sim_testing::preload(TARN_SIM_LIBRARY)},
                       {"TARN_SIM_DEVICE", device_node},
                       {"TARN_SIM_PACKAGE", (dir / "host.tarn").string()},
                       {"TARN_SIM_TRACE", limited ? std::nullopt : std::optional((dir / "trace").string())},
                       {"TARN_LOG", "off"},
                       {"NO_COLOR", "1"}},
               .cwd = dir.path()});
  }

  // The folder holds the inputs as written and `extra`, nothing else.
  void expect_folder(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> expected = inputs;
    expected.insert(extra.begin(), extra.end());
    std::map<std::string, std::string> found;
    for (const auto& item : fs::directory_iterator(dir.path()))
      if (item.path().filename() != "trace") found[item.path().filename()] = read_file(item.path());
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& [name, bytes] : found) {
      auto it = expected.find(name);
      if (it == expected.end())
        ADD_FAILURE() << "unexpected file " << name;
      else
        EXPECT_TRUE(bytes == it->second) << name << " changed";
    }
  }

  tarn_testing::ScratchDir dir;
  std::map<std::string, std::string> inputs;
};

TEST_F(OutputFiles, AFailedWriteKeepsTheOldFile) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    // Unlimited, the output is larger than the limit: the limited run fails
    // part way through writing it.
    auto whole = run(writer.arguments("fresh.out"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_GT(fs::file_size(dir / "fresh.out"), writer.limit_bytes);
    fs::remove(dir / "fresh.out");

    write_file(dir / "result.out", "the old result\n");
    auto cut = run(writer.arguments("result.out"), writer.limit_bytes);
    EXPECT_EQ(cut.status, 1);
    // The report writer words the system error its own way.
    if (writer.name == "profile-extract")
      EXPECT_TRUE(cut.err.starts_with("Error: Cap'n Proto error: ") && cut.err.contains("File too large")) << cut.err;
    else
      EXPECT_EQ(cut.err, writer.failed_write);
    EXPECT_EQ(cut.out, "");
    expect_folder({{"result.out", "the old result\n"}});
    fs::remove(dir / "result.out");
  }
}

TEST_F(OutputFiles, AnOutputThatIsAnInputIsRefused) {
  for (const Writer& writer : writers()) {
    for (const std::string& input : writer.inputs) {
      fs::create_hard_link(dir / input, dir / "hard.link");
      fs::create_symlink(input, dir / "soft.link");
      for (const std::string& output : {input, "./" + input, std::string("hard.link"), std::string("soft.link")}) {
        SCOPED_TRACE(writer.name + " writing " + output);
        auto refused = run(writer.arguments(output));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "Error: output " + output + " is the same file as input " + input + "\n");
        EXPECT_EQ(refused.out, "");
        // Nothing was written, and the device was never opened.
        expect_folder({{"hard.link", inputs[input]}, {"soft.link", inputs[input]}});
        EXPECT_FALSE(fs::exists(dir / "trace"));
      }
      fs::remove(dir / "hard.link");
      fs::remove(dir / "soft.link");
    }
  }
}

}  // namespace
