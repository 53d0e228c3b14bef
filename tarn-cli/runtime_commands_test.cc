// load and host-run run as a user would, against the simulated device
// running the package under test (TARN_SIM_PACKAGE): the result lines, the
// device's view of the load in its trace, output files byte for byte, and
// the exact reports of failures.
#include <gtest/gtest.h>

#include <elf.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "../tarn-sim/sim_testing.h"
#include "elf_writer.h"
#include "package_builder.h"
#include "process.h"

namespace tarn_stack {
namespace {

using tarn_testing::run_cli;
using Lines = std::vector<std::string>;
using Bytes = std::string;

constexpr const char* device_node = "/dev/tarn-runtime-test";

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
    env.try_emplace("TARN_SIM_DEVICE", device_node);
    env["TARN_SIM_TRACE"] = (dir / "trace").string();
    env["TARN_SIM_PACKAGE"] = (dir / "app.tarn").string();
    env.try_emplace("TARN_LOG", "off");
    std::filesystem::remove(dir / "trace");
    args.insert(args.end(), {"--device", device_node});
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
  // Found from the file's size before the device was opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "trace"));
}

}  // namespace
}  // namespace tarn_stack

namespace tarn_stack {
namespace {

// Crafted packages and device faults through the real binary: each ends
// with its exact error (no abort), and the device, when it was opened at
// all, is closed with nothing mapped that it could still reach.
class RuntimeCommandsHardening : public RuntimeCommands {
 protected:
  // The protocol of add_protocol with `change` applied to call "quiet"
  // (no phases: its output is copied out at once).
  void write_crafted(const std::function<void(tarn_package::HostExchange&)>& change) {
    auto app = application(64);
    add_protocol(app);
    change(app.host_exchange);
    write_inputs(app);
  }
  tarn_package::HostCall& call(tarn_package::HostExchange& exchange, const std::string& name) {
    return *std::find_if(exchange.calls.begin(), exchange.calls.end(),
                         [&](const tarn_package::HostCall& c) { return c.name == name; });
  }
  // No munmap of memory a buffer still covered, and the device closed last.
  void expect_released(const std::string& context) {
    auto lines = trace();
    ASSERT_FALSE(lines.empty()) << context;
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("munmap of host memory")) << context << ": " << line;
    EXPECT_TRUE(lines.back().starts_with("close")) << context << ": " << lines.back();
    EXPECT_EQ(lines_of_prefix("munmap length=0x80000"), 1u) << context;
  }
};

TEST_F(RuntimeCommandsHardening, CraftedSlicesFailBeforeTheDevice) {
  constexpr std::uint64_t two_to_40 = std::uint64_t{1} << 40, two_to_62 = std::uint64_t{1} << 62;
  struct Case {
    std::function<void(tarn_package::HostExchange&)> change;
    std::string error;
  };
  const std::string limit = " ends at file byte {}, beyond the host memory limit of 1073741824 bytes\n";
  const Case cases[] = {
      {[&](auto& e) { call(e, "quiet").outputs[0].file_offset = two_to_40; },
       "Error: invalid device data: host call quiet output slice 0" + fmt::format(fmt::runtime(limit), two_to_40 + 4)},
      {[&](auto& e) { call(e, "quiet").outputs[0].file_offset = two_to_62; },
       "Error: invalid device data: host call quiet output slice 0" + fmt::format(fmt::runtime(limit), two_to_62 + 4)},
      {[&](auto& e) { call(e, "step").inputs[1].file_offset = two_to_40; },
       "Error: invalid device data: host call step input slice 1" + fmt::format(fmt::runtime(limit), two_to_40 + 4)},
      {[&](auto& e) { call(e, "step").outputs[1].file_offset = UINT64_MAX - 1; },
       "Error: invalid device data: host call step output slice 1: file offset 18446744073709551614 + size 2 "
       "overflows\n"},
      // Not a call named on the command line: every slice is checked.
      {[&](auto& e) { call(e, "none").outputs.push_back({.page = 1, .file_offset = two_to_62, .size = 1}),
                      call(e, "none").output_batch_ends = {1}; },
       "Error: invalid device data: host call none output slice 0" + fmt::format(fmt::runtime(limit), two_to_62 + 1)},
  };
  for (const Case& c : cases) {
    write_crafted(c.change);
    auto result = run(host_run_args({"quiet", "--output", "quiet=quiet.out"}), {{"TARN_HOST_MEMORY_LIMIT", "1G"}});
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, c.error);
    EXPECT_FALSE(std::filesystem::exists(dir / "trace")) << "the device was opened for " << c.error;
  }
}

TEST_F(RuntimeCommandsHardening, HostMemoryLimit) {
  // An 8 MiB page that no call uses still has to be allocated.
  auto big_page = [](tarn_package::HostExchange& e) {
    e.pages.push_back({.index = 3, .size = 8 << 20});
    e.attach_order.push_back(3);
  };
  write_crafted(big_page);
  // Pages of 100 and 5000 bytes, then the 8 MiB page, each on a host page
  // boundary.
  auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t arena = (page + 5000 + page - 1) / page * page + (8 << 20);
  tarn_testing::write_file(dir / "step.in", "ABCDxxxxEFGH");
  auto refused = run(host_run_args({"step", "--input", "step=step.in", "--output", "step=step.out"}),
                {{"TARN_HOST_MEMORY_LIMIT", "4M"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, fmt::format("Error: host-run needs {} bytes of host memory ({} for the host exchange pages "
                                     "and 24 for the files of call \"step\"), more than the limit of 4194304 bytes "
                                     "(TARN_HOST_MEMORY_LIMIT raises it)\n",
                                     arena + 24, arena));
  EXPECT_FALSE(std::filesystem::exists(dir / "trace"));

  auto raised = run(host_run_args({"step", "--input", "step=step.in", "--output", "step=step.out"}),
                    {{"TARN_HOST_MEMORY_LIMIT", "16M"}});
  EXPECT_EQ(raised.status, 0) << raised.err;
  EXPECT_EQ(raised.out, "calls=1 hostRun=PASS\n");

  for (const char* bad : {"", "12Q", "-1", "99999999999999999999", "20000000T"}) {
    auto result = run(host_run_args({"step"}), {{"TARN_HOST_MEMORY_LIMIT", bad}});
    EXPECT_EQ(result.status, 1) << bad;
    EXPECT_EQ(result.err, fmt::format("Error: invalid TARN_HOST_MEMORY_LIMIT \"{}\": expected a number of bytes, "
                                      "optionally followed by K, M, G or T\n",
                                      bad));
  }
}

// Mark ranges are known from the command line and the package.
TEST_F(RuntimeCommandsHardening, MarkOutOfRangeFailsBeforeTheDevice) {
  const std::string error =
      "Error: driver error: invalid device data: HSP mark out of range\n\n"
      "Caused by:\n    invalid device data: HSP mark out of range\n";
  write_inputs(application(64));
  auto args = load_args();
  args.insert(args.end(), {"--final-mark", "65536"});
  auto load = run(args);
  EXPECT_EQ(load.status, 1);
  EXPECT_EQ(load.err, error);
  EXPECT_FALSE(std::filesystem::exists(dir / "trace"));

  write_crafted([](auto& e) { e.startup_mark = 70000; });
  auto host_run = run(host_run_args({"none"}));
  EXPECT_EQ(host_run.status, 1);
  EXPECT_EQ(host_run.err, error);
  EXPECT_FALSE(std::filesystem::exists(dir / "trace"));
}

// An allocation that cannot succeed (a 64 TiB output, allowed by a raised
// limit) is an error report, not an abort, and the device is released.
TEST_F(RuntimeCommandsHardening, FailedAllocationIsAnErrorReport) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator stops the program on an impossible allocation
  // (even with allocator_may_return_null) instead of throwing std::bad_alloc.
  GTEST_SKIP() << "the address sanitizer's allocator does not throw std::bad_alloc";
#endif
  write_crafted([&](auto& e) { call(e, "quiet").outputs[0].file_offset = std::uint64_t{1} << 46; });
  auto result = run(host_run_args({"quiet", "--output", "quiet=quiet.out"}),
                    {{"TARN_HOST_MEMORY_LIMIT", "1152921504606846976"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: out of memory: an allocation failed\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "quiet.out"));
  expect_released("allocation");
  EXPECT_EQ(trace().back(), "close");
  EXPECT_EQ(lines_of_prefix("IOCTL_DETACH_BUFFER"), 3u);  // the transport, then pages 2 and 1
}

// A failed detach keeps the result and the status, is logged, and the
// memory stays mapped while the device can still reach it.
TEST_F(RuntimeCommandsHardening, FailedDetachIsLoggedAndKeepsTheMemory) {
  std::map<std::string, std::optional<std::string>> env = {
      {"TARN_SIM_FAIL", "IOCTL_DETACH_BUFFER"}, {"TARN_LOG", "warn"}, {"NO_COLOR", "1"}};
  write_inputs(application(64));
  auto load = run(load_args(), env);
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find(" WARN host buffer detach failed index=0 error=detach host buffer: Input/output error "
                          "(os error 5)\n"),
            std::string::npos)
      << load.out;
  EXPECT_TRUE(load.out.ends_with("tiles=64 load=PASS\n")) << load.out;
  expect_released("load");
  EXPECT_EQ(trace().back(), "close with buffers still attached: [0]");

  write_crafted([](auto&) {});
  auto host_run = run(host_run_args({"none"}), env);
  EXPECT_EQ(host_run.status, 0) << host_run.err;
  EXPECT_NE(host_run.out.find("\ncalls=1 hostRun=PASS\n"), std::string::npos) << host_run.out;
  // The transport's detach failed during the load, the pages' when the
  // session ended (after the result line).
  for (const char* index : {"0", "2", "1"})
    EXPECT_NE(host_run.out.find(std::string("WARN host buffer detach failed index=") + index), std::string::npos)
        << host_run.out;
  expect_released("host-run");
  // The session's detach-all took the transport's buffer away.
  EXPECT_EQ(trace().back(), "close with buffers still attached: [1, 2]");
}

// A page listed twice in the attach order: the device takes the second
// attach of the same page and refuses the second detach, which is no
// fault: the run passes without a warning. A detach that really fails is
// still logged, for every entry of the page.
TEST_F(RuntimeCommandsHardening, PageListedTwiceInTheAttachOrder) {
  write_crafted([](auto& e) { e.attach_order = {1, 2, 1}; });
  tarn_testing::write_file(dir / "step.in", "ABCDxxxxEFGH");
  auto args = host_run_args({"step", "--input", "step=step.in", "--output", "step=step.out"});
  std::map<std::string, std::optional<std::string>> env = {{"TARN_LOG", "warn"}, {"NO_COLOR", "1"}};

  auto result = run(args, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "calls=1 hostRun=PASS\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(traced("IOCTL_ATTACH_BUFFER index=1 size=100 again"));
  EXPECT_TRUE(traced("host exchange pages attached: [1, 2]"));
  EXPECT_TRUE(traced("IOCTL_DETACH_BUFFER index=1 -> rejected EINVAL: unknown buffer number"));
  expect_released("repeated page");
  EXPECT_EQ(trace().back(), "close");

  env["TARN_SIM_FAIL"] = "IOCTL_DETACH_BUFFER";
  auto failing = run(args, env);
  EXPECT_EQ(failing.status, 0) << failing.err;
  Lines warnings;
  for (const auto& line : tarn_testing::lines_of(failing.out))
    if (auto at = line.find(" WARN "); at != std::string::npos) warnings.push_back(line.substr(at + 1));
  const std::string error = " error=detach host buffer: Input/output error (os error 5)";
  // The transport during the load, then the pages last first.
  EXPECT_EQ(warnings, (Lines{"WARN host buffer detach failed index=0" + error,
                             "WARN host buffer detach failed index=1" + error,
                             "WARN host buffer detach failed index=2" + error,
                             "WARN host buffer detach failed index=1" + error}));
  expect_released("repeated page, failing detach");
}

TEST_F(RuntimeCommandsHardening, PositiveRequestResultAndBadBootloader) {
  write_inputs(application(64));
  auto probe = run({"device-probe"}, {{"TARN_SIM_FAIL", "IOCTL_START_MONITORING"}, {"TARN_SIM_FAIL_RETURN", "1"}});
  EXPECT_EQ(probe.status, 1);
  EXPECT_EQ(probe.err, "Error: start monitoring: unexpected return value 1\n\nCaused by:\n    unexpected return value 1\n");
  EXPECT_EQ(trace().back(), "close");

  // Every cut of a good bootloader file is an ELF error after the device
  // was opened and configured; the device is closed each time.
  std::string whole = bootloader_elf(1);
  for (std::size_t length : {std::size_t{0}, std::size_t{51}, std::size_t{100}, whole.size() - 1}) {
    tarn_testing::write_file(dir / "boot.elf", whole.substr(0, length));
    auto result = run(load_args());
    EXPECT_EQ(result.status, 1) << length;
    EXPECT_TRUE(result.err.starts_with("Error: driver error: ELF error: ")) << length << ": " << result.err;
    EXPECT_EQ(trace().back(), "close") << length;
  }
}

}  // namespace
}  // namespace tarn_stack
