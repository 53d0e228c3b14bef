// The whole road on the simulated device, as scripts/demo runs it: every
// command once, each succeeding, and the bytes of what it wrote checked:
// the linked image, what the device returned against the simulated
// device's documented rules (output byte i = input byte (i mod n) + 1;
// cycle counters from its timing model), the calibration database and the
// page. The result lines are those of the README's and docs/'s examples,
// which readme_examples_test.cc runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tarn-sim/sim_testing.h"
#include "process.h"

namespace {

using tarn_testing::ProcessResult;
using tarn_testing::read_file;
using tarn_testing::ScratchDir;

constexpr std::uint32_t tile_count = 64;

class Road : public ::testing::Test {
 protected:
  // Runs tarn-cli in the scratch directory with logging off, so standard
  // output holds only result lines; device commands get the simulator.
  ProcessResult cli(std::vector<std::string> args, bool on_device = false) {
    // The working directory is the scratch directory, so the bare file names in the arguments
    // resolve there.
    tarn_testing::ProcessOptions options{.cwd = dir_.path()};
    options.env["TARN_LOG"] = "off";
    if (on_device) {
      // Preloading puts the simulator library ahead of the libraries the process would otherwise
      // use. Commands that need no device run without it.
      options.env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
      options.env["TARN_SIM_DEVICE"] = (dir_ / "tarn0").string();
      options.env["TARN_SIM_PACKAGE"] = (dir_ / "demo.tarn").string();
      options.env["TARN_SIM_TRACE"] = (dir_ / "trace.txt").string();
      // The node named here has to be the path given in TARN_SIM_DEVICE, since that is the one the
      // simulator serves.
      args.push_back("--device");
      args.push_back((dir_ / "tarn0").string());
    }
    return tarn_testing::run_cli(args, options);
  }

  // ASSERT_EQ compiles only in a function returning void, and a failure returns from this helper,
  // not from the calling test.
  void demo(std::vector<std::string> args) {
    args.insert(args.begin(), TARN_DEMO_BINARY);
    auto result = tarn_testing::run_process(args, {.cwd = dir_.path()});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  void expect_success(const ProcessResult& result) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.out.empty());
  }

  ScratchDir dir_;
};

// Input and output have the same length here, so the device's rule reduces to adding one to each
// byte. The addition wraps: 0xFF becomes 0x00.
std::string plus_one(const std::string& input) {
  std::string output = input;
  for (char& byte : output) byte = static_cast<char>(static_cast<unsigned char>(byte) + 1);
  return output;
}

// Writes the value in little-endian order, so 1000 (0x3E8) becomes E8 03 00 00. The string must
// already reach offset + 4, because bytes are overwritten and not appended.
void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// The runtime output the simulated device computes for the "collect" call:
// the "result" binding (64 tiles x 16 bytes, no input: byte i = i mod 256),
// then "profile.cycles" (7 counters per tile). Tile t's counter starts at
// 1000 (t + 1); step i lasts 64 + 16 (i mod 8) cycles, 256 more for compute.
std::string expected_runtime_output() {
  constexpr std::size_t result_bytes = tile_count * 16, counters = 7;
  std::string bytes(result_bytes + tile_count * counters * 4, '\0');
  for (std::size_t i = 0; i < result_bytes; ++i) bytes[i] = static_cast<char>(i & 0xFF);
  const bool compute[6] = {true, false, false, true, false, true};
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    std::uint32_t counter = 1000 * (tile + 1);
    std::size_t at = result_bytes + tile * counters * 4;
    put_u32(bytes, at, counter);
    for (std::uint32_t step = 0; step < 6; ++step) {
      counter += 64 + 16 * (step % 8) + (compute[step] ? 256 : 0);
      put_u32(bytes, at + 4 * (step + 1), counter);
    }
  }
  return bytes;
}

TEST_F(Road, EveryCommandOnTheSimulatedDevice) {
  demo({"object", "kernel.o"});

  auto inspect = cli({"object-inspect", "kernel.o"});
  expect_success(inspect);
  EXPECT_EQ(nlohmann::ordered_json::parse(inspect.out)["architecture"], "Vardell");

  // The unreferenced section is dropped; "table" lands after main at the
  // next 8-byte boundary and its address is patched into main's second word.
  expect_success(cli({"object-link", "kernel.o", "-o", "tile.bin", "--base", "0x4c010", "--entry", "main"}));
  EXPECT_EQ(read_file(dir_ / "tile.bin"), std::string("\x13\x00\x00\x10\x20\xc0\x04\x00\x73\x00\x05\x00\x67\x80\x00\x00"
                                                      "TARN demo table",
                                                      31));

  demo({"bundle", "tile.bin", "0x4c010", std::to_string(tile_count), "."});
  expect_success(cli({"package-inspect", "demo.tarn", "--bindings", "--tile", "3"}));

  expect_success(cli({"device-probe"}, true));
  expect_success(cli({"load", "demo.tarn", "bootloader.elf", "device.cfg"}, true));
  expect_success(cli({"host-run", "demo.tarn", "bootloader.elf", "device.cfg", "--input", "step=step.in", "--output",
                      "step=step.out", "--input", "stream=stream.in", "--output", "stream=stream.out", "--output",
                      "collect=runtime.out", "step", "stream", "collect"},
                     true));
  EXPECT_EQ(read_file(dir_ / "step.out"), plus_one(read_file(dir_ / "step.in")));
  EXPECT_EQ(read_file(dir_ / "stream.out"), plus_one(read_file(dir_ / "stream.in")));
  EXPECT_EQ(read_file(dir_ / "runtime.out"), expected_runtime_output());

  expect_success(cli({"profile-extract", "demo.tarn", "runtime.out", "-o", "demo.tpr"}));
  expect_success(cli({"profile-inspect", "demo.tpr"}));
  expect_success(cli({"profile-query", "demo.tpr"}));
  expect_success(cli({"profile-query", "demo.tpr", "--group-by", "kind", "--sort-by", "name", "--samples", "3"}));

  expect_success(cli({"profile-calibrate", "demo.tpr", "-o", "calibration.json", "--build-id", "demo-1"}));
  std::string database_text = read_file(dir_ / "calibration.json");
  EXPECT_EQ(database_text.back(), '}');
  auto database = nlohmann::ordered_json::parse(database_text);
  EXPECT_EQ(database["buildId"], "demo-1");
  ASSERT_EQ(database["measurements"].size(), 3u);
  // Cycles per invocation: matmul 320 / 4, relu 368 / 2, softmax 400 / 1.
  const std::vector<std::pair<std::string, int>> per_invocation = {
      {"matmul_f32", 80}, {"relu_f32", 184}, {"softmax_f32", 400}};
  for (std::size_t i = 0; i < per_invocation.size(); ++i) {
    const auto& measurement = database["measurements"][i];
    EXPECT_EQ(measurement["key"]["kernel"], per_invocation[i].first);
    EXPECT_EQ(measurement["samples"], 64);
    EXPECT_EQ(measurement["medianCycles"], per_invocation[i].second);
  }

  expect_success(cli({"profile-render", "demo.tpr", "-o", "profile.html"}));
  std::string page = read_file(dir_ / "profile.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>") || page.starts_with("<!doctype html>"));
  EXPECT_EQ(page.find("__PROFILE_JSON__"), std::string::npos);
  EXPECT_NE(page.find("layer1/softmax"), std::string::npos);

  // The second run (tools/demo/retimed_report.h): matmul 10 % slower,
  // softmax 25 % faster, relu called twice as often, and tile 5 taking
  // twice as long as the others for its softmax. Compared, gated within 15 %
  // (passes) and 5 % (matmul is a regression), and analysed by phase.
  demo({"retime", "demo.tpr", "demo-next.tpr"});
  expect_success(cli({"profile-diff", "demo.tpr", "demo-next.tpr"}));
  expect_success(cli({"profile-diff", "demo.tpr", "demo-next.tpr", "--format", "lines"}));
  expect_success(cli({"profile-diff", "demo.tpr", "demo-next.tpr", "--kind", "compute", "--threshold", "15",
                      "--fail-on-regression"}));
  auto gate = cli({"profile-diff", "demo.tpr", "demo-next.tpr", "--kind", "compute", "--threshold", "5",
                   "--fail-on-regression"});
  EXPECT_EQ(gate.status, 3) << gate.err;
  expect_success(cli({"profile-phases", "demo-next.tpr"}));
  expect_success(cli({"profile-phases", "demo-next.tpr", "--baseline", "demo.tpr"}));
  expect_success(cli({"profile-render", "demo-next.tpr", "-o", "comparison.html", "--baseline", "demo.tpr"}));
  EXPECT_NE(read_file(dir_ / "comparison.html").find("layer1/softmax"), std::string::npos);
}

}  // namespace
