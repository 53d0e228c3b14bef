// load and host-run run as a user would, against the simulated device
// running the package under test (TARN_SIM_PACKAGE): the result lines, the
// device's view of the load in its trace, output files byte for byte, and
// the exact reports of failures.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <fstream>

#include "../tarn-sim/sim_testing.h"
#include "elf_writer.h"
#include "package_builder.h"
#include "process.h"

namespace tarn_stack {
namespace {

using tarn_testing::run_cli;
using Lines = std::vector<std::string>;
using Bytes = std::string;

constexpr const char* kNode = "/dev/tarn-runtime-test";

tarn_package::Application application(std::size_t tiles, std::size_t image_bytes = 64) {
  tarn_package::Application app = tarn_package_builder::minimal_application();
  app.tiles.clear();
  for (std::uint32_t t = 0; t < tiles; ++t) {
    tarn_package::Segment segment;
    segment.address = 0x4C010;
    segment.memory_size = static_cast<std::uint32_t>(image_bytes);
    for (std::size_t i = 0; i < std::min<std::size_t>(image_bytes, 64); ++i)
      segment.data.push_back(static_cast<std::uint8_t>(t * 7 + i));
    app.tiles.push_back({.physical_tile = t, .entry_point = 0x4C010, .command_address = 0x4C010,
                         .diagnostic_address = 0x4C010, .segments = {segment}});
  }
  return app;
}

// Pages 1 (100 bytes) and 2 (5000 bytes); the command word at the start of
// page 1.
void add_protocol(tarn_package::Application& app) {
  auto& exchange = app.host_exchange;
  exchange.startup_mark = 3;
  exchange.command_page = 1;
  exchange.command_offset = 0;
  exchange.pages = {{.index = 1, .size = 100}, {.index = 2, .size = 5000}};
  exchange.attach_order = {1, 2};
  auto slice = [](std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset, std::uint64_t size) {
    return tarn_package::HostSlice{.page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
  };
  // Staged: input bytes 4..8 are never used; output bytes 6..10 are a gap.
  exchange.calls.push_back({.name = "step", .command = 7, .phases = 2,
                            .inputs = {slice(2, 0, 0, 4), slice(2, 8, 8, 4)},
                            .outputs = {slice(2, 100, 0, 6), slice(2, 200, 10, 2)},
                            .input_batch_ends = {2}, .output_batch_ends = {2}});
  // No phases: the device never runs, the output reads as poison.
  exchange.calls.push_back({.name = "quiet", .command = 9, .phases = 0, .outputs = {slice(1, 8, 0, 4)},
                            .output_batch_ends = {1}});
  // No data at all.
  exchange.calls.push_back({.name = "none", .command = 11, .phases = 1});
  // Streaming: the output reuses the input's bytes of page 2.
  // 9 phases: more than the batches need; the extra phases move nothing.
  for (std::uint32_t phases : {7u, 5u, 9u})
    exchange.calls.push_back({.name = "stream" + std::to_string(phases), .command = 20 + phases, .phases = phases,
                              .inputs = {slice(2, 0, 0, 8), slice(2, 8, 8, 8)},
                              .outputs = {slice(2, 0, 0, 16)},
                              .input_batch_ends = {1, 2}, .output_batch_ends = {1}});
}

// The simulated device's rule: output byte i = input[i mod n] + 1.
Bytes rule(const Bytes& input, std::size_t length) {
  Bytes out(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    out[i] = input.empty() ? static_cast<char>(i) : static_cast<char>(input[i % input.size()] + 1);
  return out;
}

std::string bootloader_elf(std::size_t bytes) {
  tarn_elf_testing::ObjectWriter writer;
  writer.file_type = ET_EXEC;
  writer.add_segment({.address = 0x4C000, .data = std::string(bytes, '\x5a')});
  return writer.build();
}

std::string configuration(std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = {}) {
  std::string bytes = "TARNCFG1";
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(writes.size()));
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return bytes;
}

class RuntimeCommands : public ::testing::Test {
 protected:
  tarn_testing::ScratchDir dir;

  void write_inputs(const tarn_package::Application& app, std::size_t bootloader_bytes = 1) {
    tarn_package_builder::write_package(dir / "app.tarn", app);
    tarn_testing::write_file(dir / "boot.elf", bootloader_elf(bootloader_bytes));
    tarn_testing::write_file(dir / "config.bin", configuration({{0x5404, 0x2}}));
  }

  tarn_testing::ProcessResult run(std::vector<std::string> args,
                                  std::map<std::string, std::optional<std::string>> env = {}) {
    env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
    env.try_emplace("TARN_SIM_DEVICE", kNode);
    env["TARN_SIM_TRACE"] = (dir / "trace").string();
    env["TARN_SIM_PACKAGE"] = (dir / "app.tarn").string();
    env.try_emplace("TARN_LOG", "off");
    std::filesystem::remove(dir / "trace");
    args.insert(args.end(), {"--device", kNode});
    return run_cli(args, {.env = env, .cwd = dir.path()});
  }

  Lines trace() { return tarn_testing::lines_of(tarn_testing::read_file(dir / "trace")); }
  std::size_t lines_of_prefix(const std::string& prefix) {
    auto lines = trace();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool traced(const std::string& line) {
    auto lines = trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> load_args() {
    return {"load", "app.tarn", "boot.elf", "config.bin"};
  }
  std::vector<std::string> host_run_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"host-run", "app.tarn", "boot.elf", "config.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(RuntimeCommands, LoadOneBatch) {
  write_inputs(application(64));
  auto result = run(load_args());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "tiles=64 load=PASS\n");
  auto lines = trace();
  // The 1-byte bootloader went out padded to 1 KiB, in two transfers.
  EXPECT_TRUE(traced("autoloader transfer 1: zone=0x2000400 words=256"));
  EXPECT_TRUE(traced("secondary bootloader started for 64 tiles"));
  EXPECT_TRUE(traced("bootloader batch 0 taken"));
  EXPECT_TRUE(traced("execute sentinel taken"));
  // final mark 0 means the number of batches.
  EXPECT_TRUE(traced("final mark 1: application running"));
  // Released in reverse order: exchange buffers restored, transport
  // detached, then the device.
  auto final_mark = std::find(lines.begin(), lines.end(), "final mark 1: application running");
  Lines tail(final_mark + 2, lines.end());
  ASSERT_EQ(tail.size(), 17u + 17 + 1 + 2);
  EXPECT_EQ(tail[0], "write XB0 = 0x2");
  EXPECT_EQ(tail[15], "write XB15 = 0x20820a");
  EXPECT_EQ(tail[16], "write CCSR = 0x0");
  EXPECT_EQ(tail[17], "write XB0 = 0x2");  // the guard restores again when dropped
  EXPECT_EQ(tail[33], "write CCSR = 0x0");
  EXPECT_EQ(tail[34], "IOCTL_DETACH_BUFFER index=0");
  EXPECT_EQ(Lines(tail.end() - 2, tail.end()), (Lines{"munmap length=0x80000", "close"}));
}

TEST_F(RuntimeCommands, LoadPassesTheFinalMark) {
  write_inputs(application(64));
  auto args = load_args();
  args.insert(args.end(), {"--final-mark", "7"});
  auto result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(traced("final mark 7: application running"));
}

TEST_F(RuntimeCommands, LoadThirtyTwoBatches) {
  write_inputs(application(2048, 100));
  auto result = run(load_args());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "tiles=2048 load=PASS\n");
  EXPECT_TRUE(traced("bootloader batch 31 taken"));
  EXPECT_TRUE(traced("final mark 32: application running"));
  // A 100-byte image is padded to 0x4134 bytes: 17 frames.
  EXPECT_EQ(lines_of_prefix("bootloader batch 31 slot 63: tile 2047, 17 frames"), 1u);
}

TEST_F(RuntimeCommands, IncompleteBatchesTouchNothing) {
  for (std::size_t tiles : {63, 65, 2112}) {
    write_inputs(application(tiles));
    auto result = run(load_args());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error: driver error: invalid device data: tile count is not complete loader batches\n\n"
              "Caused by:\n    invalid device data: tile count is not complete loader batches\n");
    for (const auto& line : trace()) EXPECT_FALSE(line.starts_with("write AUTOLOADER")) << tiles;
  }
}

TEST_F(RuntimeCommands, TileNotAtTheSecondaryLoaderAddress) {
  auto app = application(128);
  app.tiles[70].segments[0].address = 0x4C000;
  write_inputs(app);
  auto result = run(load_args());
  EXPECT_EQ(result.status, 1);
  std::string message = "invalid device data: tile 70 begins at Some(311296), not secondary-loader address 0x4c010";
  EXPECT_EQ(result.err, "Error: driver error: " + message + "\n\nCaused by:\n    " + message + "\n");
  // The first batch was handed over; everything was released.
  EXPECT_TRUE(traced("bootloader batch 0 taken"));
  auto lines = trace();
  EXPECT_EQ(lines[lines.size() - 3], "IOCTL_DETACH_BUFFER index=0");
  EXPECT_EQ(lines.back(), "close");
}

// Driver failures inside the runtime show the driver's text twice: after
// "driver error: " and again as the first cause, followed by its own cause.
TEST_F(RuntimeCommands, MissingNodeAndBadConfiguration) {
  write_inputs(application(64));
  // The simulator serves another node: the one named does not exist.
  auto missing = run(load_args(), {{"TARN_SIM_DEVICE", "/dev/tarn-elsewhere"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: driver error: open TARN device: No such file or directory (os error 2)\n\n"
            "Caused by:\n"
            "    0: open TARN device: No such file or directory (os error 2)\n"
            "    1: No such file or directory (os error 2)\n");

  tarn_testing::write_file(dir / "config.bin", "TARNCFG2" + std::string(4, '\0'));
  auto bad = run(load_args());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: driver error: invalid device data: bad configuration image\n\n"
            "Caused by:\n    invalid device data: bad configuration image\n");
  // The device was initialised, then closed.
  auto lines = trace();
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"IOCTL_SET_SECONDARY_ID id=0", "munmap length=0x80000", "close"}));
}

TEST_F(RuntimeCommands, HostRunStagedAndStreamingCalls) {
  auto app = application(64);
  add_protocol(app);
  write_inputs(app);
  Bytes step_input = "ABCDxxxxEFGH";
  Bytes stream_input = "0123456789abcdef";
  tarn_testing::write_file(dir / "step.in", step_input);
  tarn_testing::write_file(dir / "stream.in", stream_input);
  auto result = run(host_run_args({"step", "quiet", "none", "stream7", "stream5", "stream9", "step", "--input",
                                   "step=step.in", "--input", "stream7=stream.in", "--input", "stream5=stream.in",
                                   "--input", "stream9=stream.in", "--output", "stream9=stream9.out", "--output",
                                   "step=step.out", "--output", "quiet=quiet.out", "--output", "none=none.out",
                                   "--output", "stream7=stream7.out", "--output", "stream5=stream5.out"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "calls=7 hostRun=PASS\n");
  EXPECT_TRUE(traced("final mark 3: application running"));  // the package's startup mark
  EXPECT_TRUE(traced("host exchange pages attached: [1, 2]"));

  // Bytes 4..8 of the input never reach the device: the device sees zeros
  // there. Output bytes 6..10 lie in no slice and stay zero.
  Bytes seen = step_input;
  std::fill(seen.begin() + 4, seen.begin() + 8, '\0');
  Bytes produced = rule(seen, 12);
  Bytes expected = produced.substr(0, 6) + Bytes(4, '\0') + produced.substr(10, 2);
  EXPECT_EQ(tarn_testing::read_file(dir / "step.out"), expected);
  EXPECT_EQ(tarn_testing::read_file(dir / "quiet.out"), Bytes(4, '\xa5'));
  EXPECT_FALSE(std::filesystem::exists(dir / "none.out"));
  EXPECT_EQ(tarn_testing::read_file(dir / "stream7.out"), rule(stream_input, 16));
  EXPECT_EQ(tarn_testing::read_file(dir / "stream5.out"), rule(stream_input, 16));
  EXPECT_EQ(tarn_testing::read_file(dir / "stream9.out"), rule(stream_input, 16));
}

TEST_F(RuntimeCommands, HostRunRepeatedInputNameKeepsTheLastPath) {
  auto app = application(64);
  add_protocol(app);
  write_inputs(app);
  tarn_testing::write_file(dir / "x.bin", "xxxxxxxxxxxx");
  tarn_testing::write_file(dir / "y.bin", "yyyyzzzzyyyy");
  auto result = run(host_run_args({"step", "--input", "step=x.bin", "--input", "step=y.bin", "--output", "step=o1",
                                   "--output", "step=o2"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "o1"));
  EXPECT_EQ(tarn_testing::read_file(dir / "o2").substr(0, 4), "zzzz");
}

TEST_F(RuntimeCommands, HostRunOutputWithoutPath) {
  auto app = application(64);
  add_protocol(app);
  write_inputs(app);
  tarn_testing::write_file(dir / "none.out", "untouched");
  auto result = run(host_run_args({"none", "quiet", "none", "--output", "none=none.out"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: call \"quiet\" produced output without --output quiet=PATH\n");
  EXPECT_EQ(tarn_testing::read_file(dir / "none.out"), "untouched");
}

TEST_F(RuntimeCommands, HostRunWrongInputLength) {
  auto app = application(64);
  add_protocol(app);
  write_inputs(app);
  tarn_testing::write_file(dir / "short.in", "12345678901");
  auto result = run(host_run_args({"step", "--input", "step=short.in"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: invalid device data: step expects 12 bytes\n");
  // The session detached its pages when the command ended.
  auto lines = trace();
  EXPECT_EQ(lines[lines.size() - 4], "IOCTL_DETACH_BUFFER index=2");
  EXPECT_EQ(lines[lines.size() - 3], "IOCTL_DETACH_BUFFER index=1");
}

}  // namespace
}  // namespace tarn_stack
