// The whole road on the simulated device, as scripts/demo runs it: every
// command once, every result line compared (the README shows them), and the
// bytes of what the device returned checked against the simulated device's
// documented rules (output byte i = input byte (i mod n) + 1; cycle counters
// from its timing model).
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tarn-sim/sim_testing.h"
#include "process.h"

namespace {

using tarn_testing::ProcessResult;
using tarn_testing::read_file;
using tarn_testing::ScratchDir;

constexpr std::uint32_t kTiles = 64;

class Road : public ::testing::Test {
 protected:
  // Runs tarn-cli in the scratch directory with logging off, so standard
  // output holds only result lines; device commands get the simulator.
  ProcessResult cli(std::vector<std::string> args, bool on_device = false) {
    tarn_testing::ProcessOptions options{.cwd = dir_.path()};
    options.env["TARN_LOG"] = "off";
    if (on_device) {
      options.env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
      options.env["TARN_SIM_DEVICE"] = (dir_ / "tarn0").string();
      options.env["TARN_SIM_PACKAGE"] = (dir_ / "demo.tarn").string();
      options.env["TARN_SIM_TRACE"] = (dir_ / "trace.txt").string();
      args.push_back("--device");
      args.push_back((dir_ / "tarn0").string());
    }
    return tarn_testing::run_cli(args, options);
  }

  void demo(std::vector<std::string> args) {
    args.insert(args.begin(), TARN_DEMO_BINARY);
    auto result = tarn_testing::run_process(args, {.cwd = dir_.path()});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  void expect_lines(const ProcessResult& result, const std::vector<std::string>& lines) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tarn_testing::lines_of(result.out), lines);
  }

  ScratchDir dir_;
};

std::string plus_one(const std::string& input) {
  std::string output = input;
  for (char& byte : output) byte = static_cast<char>(static_cast<unsigned char>(byte) + 1);
  return output;
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// The runtime output the simulated device computes for the "collect" call:
// the "result" binding (64 tiles x 16 bytes, no input: byte i = i mod 256),
// then "profile.cycles" (7 counters per tile). Tile t's counter starts at
// 1000 (t + 1); step i lasts 64 + 16 (i mod 8) cycles, 256 more for compute.
std::string expected_runtime_output() {
  constexpr std::size_t result_bytes = kTiles * 16, counters = 7;
  std::string bytes(result_bytes + kTiles * counters * 4, '\0');
  for (std::size_t i = 0; i < result_bytes; ++i) bytes[i] = static_cast<char>(i & 0xFF);
  const bool compute[6] = {true, false, false, true, false, true};
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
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
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  auto summary = nlohmann::ordered_json::parse(inspect.out);
  EXPECT_EQ(summary.dump(),
            R"({"architecture":"Vardell","sections":[".text",".data",".text.unused",".rel.text",".symtab",)"
            R"(".strtab",".shstrtab"],"defined_symbols":["main","table","unused"],"undefined_symbols":[],)"
            R"("relocation_types":[4]})");

  // The unreferenced section is dropped; "table" lands after main at the
  // next 8-byte boundary and its address is patched into main's second word.
  expect_lines(cli({"object-link", "kernel.o", "-o", "tile.bin", "--base", "0x4c010", "--entry", "main"}),
               {"base=0x4c000 entry=0x4c010 bytes=31 symbols=2"});
  EXPECT_EQ(read_file(dir_ / "tile.bin"), std::string("\x13\x00\x00\x10\x20\xc0\x04\x00\x73\x00\x05\x00\x67\x80\x00\x00"
                                                      "TARN demo table",
                                                      31));

  demo({"bundle", "tile.bin", "0x4c010", std::to_string(kTiles), "."});
  expect_lines(cli({"package-inspect", "demo.tarn", "--bindings", "--tile", "3"}),
               {"producer=demo-compiler 1.0 tiles=64 storedBytes=1984 inputs=1 outputs=2 weights=1 entries=1 calls=3",
                R"(binding kind=input name="input" dtype=f32 shape=[64, 4] slices=64)",
                R"(binding kind=output name="result" dtype=f32 shape=[64, 4] slices=64)",
                R"(binding kind=output name="profile.cycles" dtype=u32 shape=[64, 7] slices=64)",
                R"(binding kind=weight name="weights" dtype=f16 shape=[64, 8] slices=64)",
                "tile=3 entry=0x4c010 command=0x60000 diagnostic=0x60100 segments=2",
                "segment address=0x4c010 memorySize=32 dataBytes=31 flags=0x0",
                "segment address=0x60000 memorySize=4096 dataBytes=0 flags=0x0"});

  expect_lines(cli({"device-probe"}, true), {"deviceProbe=PASS"});
  expect_lines(cli({"load", "demo.tarn", "bootloader.elf", "device.cfg"}, true), {"tiles=64 load=PASS"});
  expect_lines(cli({"host-run", "demo.tarn", "bootloader.elf", "device.cfg", "--input", "step=step.in", "--output",
                    "step=step.out", "--input", "stream=stream.in", "--output", "stream=stream.out", "--output",
                    "collect=runtime.out", "step", "stream", "collect"},
                   true),
               {"calls=3 hostRun=PASS"});
  EXPECT_EQ(read_file(dir_ / "step.out"), plus_one(read_file(dir_ / "step.in")));
  EXPECT_EQ(read_file(dir_ / "stream.out"), plus_one(read_file(dir_ / "stream.in")));
  EXPECT_EQ(read_file(dir_ / "runtime.out"), expected_runtime_output());

  expect_lines(cli({"profile-extract", "demo.tarn", "runtime.out", "-o", "demo.tpr"}),
               {"package=demo.tarn deviceOutputBytes=2816 tiles=64 profile=demo.tpr"});
  // Send 160 cycles per tile; receive 240 + (tile mod 7); tile 0 starts
  // 1000 cycles before tile 1, so the profile spans 63 * 1000 + 1392.
  expect_lines(cli({"profile-inspect", "demo.tpr"}),
               {"clockHz=1500000000 tiles=64 samples=384 exchangeSamples=64 describedExchangeSamples=64 "
                "sendIntervals=64 receiveIntervals=64 estimatedSendWorkCycles=10240 estimatedReceiveWorkCycles=15549 "
                "estimatedExchangeIdleWorkCycles=0 measuredExchangePhaseCycles=80 scheduledExchangeEventCycles=3 "
                "exchangeArrivalWaitCycles=63000 exchangePhaseBoundaryCycles=77"});
  expect_lines(
      cli({"profile-query", "demo.tpr"}),
      {"tiles=64 matched=384/384 spanCycles=64392 spanMs=0.042928",
       R"(name="softmax_f32" phases=1 tiles=64 samples=64 timelineCycles=25600 workCycles=25600 range=992..64392 p95=400 max=400)",
       R"(name="relu_f32" phases=1 tiles=64 samples=64 timelineCycles=23552 workCycles=23552 range=496..63864 p95=368 max=368)",
       R"(name="matmul_f32" phases=1 tiles=64 samples=64 timelineCycles=20480 workCycles=20480 range=0..63320 p95=320 max=320)",
       R"x(name="(no kernel)" phases=2 tiles=64 samples=192 timelineCycles=19456 workCycles=19456 range=320..63992 p95=128 max=128)x"});
  expect_lines(
      cli({"profile-query", "demo.tpr", "--group-by", "kind", "--sort-by", "name", "--samples", "3"}),
      {"tiles=64 matched=384/384 spanCycles=64392 spanMs=0.042928",
       R"(name="compute" phases=3 tiles=64 samples=192 timelineCycles=49472 workCycles=69632 range=0..64392 p95=400 max=400)",
       R"(name="exchange" phases=1 tiles=64 samples=64 timelineCycles=5120 workCycles=5120 range=320..63400 p95=80 max=80)",
       R"(name="idle" phases=1 tiles=64 samples=64 timelineCycles=8192 workCycles=8192 range=864..63992 p95=128 max=128)",
       R"(name="synchronization" phases=1 tiles=64 samples=64 timelineCycles=6144 workCycles=6144 range=400..63496 p95=96 max=96)",
       R"(sample tile=0 range=992..1392 cycles=400 phase=3/1 operation="layer1/softmax" kernel="softmax_f32")",
       R"(sample tile=1 range=1992..2392 cycles=400 phase=3/1 operation="layer1/softmax" kernel="softmax_f32")",
       R"(sample tile=2 range=2992..3392 cycles=400 phase=3/1 operation="layer1/softmax" kernel="softmax_f32")"});

  expect_lines(cli({"profile-calibrate", "demo.tpr", "-o", "calibration.json", "--build-id", "demo-1"}),
               {"profiles=1 measurements=3 output=calibration.json"});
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

  expect_lines(cli({"profile-render", "demo.tpr", "-o", "profile.html"}),
               {"profile=demo.tpr tiles=64 output=profile.html"});
  std::string page = read_file(dir_ / "profile.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>") || page.starts_with("<!doctype html>"));
  EXPECT_EQ(page.find("__PROFILE_JSON__"), std::string::npos);
  EXPECT_NE(page.find("layer1/softmax"), std::string::npos);

  // The second run (tools/demo/retimed_report.h): matmul 10 % slower,
  // softmax 25 % faster, relu called twice as often, and tile 5 taking
  // twice as long as the others for its softmax (304.69 cycles a call on
  // average instead of 300). The comparison as the README shows it.
  demo({"retime", "demo.tpr", "demo-next.tpr"});
  const std::string diff_first =
      "clockHz=1500000000 baseTiles=64 baseMatched={0}/384 baseSpanCycles=64392 baseSpanMs=0.042928 newTiles=64 "
      "newMatched={0}/384 newSpanCycles=64692 newSpanMs=0.043128 spanChange=+300 spanChangePercent=+0.47";
  const std::vector<std::string> diff_groups = {
      R"(name="relu_f32" baseSamples=64 newSamples=64 baseWorkCycles=23552 newWorkCycles=47104 baseP95=368 newP95=736 baseMax=368 newMax=736 change=+23552 changePercent=+100.00 baseInvocations=128 newInvocations=256 baseCyclesPerInvocation=184.00 newCyclesPerInvocation=184.00 perInvocationChangePercent=+0.00 status=same)",
      R"(name="softmax_f32" baseSamples=64 newSamples=64 baseWorkCycles=25600 newWorkCycles=19500 baseP95=400 newP95=300 baseMax=400 newMax=600 change=-6100 changePercent=-23.83 baseInvocations=64 newInvocations=64 baseCyclesPerInvocation=400.00 newCyclesPerInvocation=304.69 perInvocationChangePercent=-23.83 status=faster)",
      R"(name="matmul_f32" baseSamples=64 newSamples=64 baseWorkCycles=20480 newWorkCycles=22528 baseP95=320 newP95=352 baseMax=320 newMax=352 change=+2048 changePercent=+10.00 baseInvocations=256 newInvocations=256 baseCyclesPerInvocation=80.00 newCyclesPerInvocation=88.00 perInvocationChangePercent=+10.00 status=slower)",
      R"x(name="(no kernel)" baseSamples=192 newSamples=192 baseWorkCycles=19456 newWorkCycles=19456 baseP95=128 newP95=128 baseMax=128 newMax=128 change=+0 changePercent=+0.00 status=same)x"};
  std::vector<std::string> diff_lines = {fmt::format(fmt::runtime(diff_first), 384)};
  diff_lines.insert(diff_lines.end(), diff_groups.begin(), diff_groups.end());
  expect_lines(cli({"profile-diff", "demo.tpr", "demo-next.tpr", "--format", "lines"}), diff_lines);
  // The table people read, by default.
  const std::string table_head =
      "demo.tpr -> demo-next.tpr by kernel, {}, compared in cycles at 1.5 GHz, same within {}%";
  const std::vector<std::string> table_rows = {
      "",
      "kernel       base cycles  new cycles  base \u00b5s  new \u00b5s  change  change %  per call  status",
      "relu_f32           23552       47104   15.701  31.403  +23552  +100.00%    +0.00%  same",
      "softmax_f32        25600       19500   17.067  13.000   -6100   -23.83%   -23.83%  faster",
      "matmul_f32         20480       22528   13.653  15.019   +2048   +10.00%   +10.00%  slower",
      "(no kernel)        19456       19456   12.971  12.971      +0    +0.00%            same"};
  auto table_of = [&](std::string_view selection, int threshold, int matched, std::size_t rows) {
    std::vector<std::string> lines = {
        fmt::format(fmt::runtime(table_head), selection, threshold),
        fmt::format("samples {0} of 384 -> {0} of 384, tiles 64 -> 64, span 64392 -> 64692 cycles (+0.47%)", matched)};
    lines.insert(lines.end(), table_rows.begin(), table_rows.begin() + static_cast<std::ptrdiff_t>(2 + rows));
    return lines;
  };
  expect_lines(cli({"profile-diff", "demo.tpr", "demo-next.tpr"}), table_of("all samples", 2, 384, 4));
  auto gate = cli({"profile-diff", "demo.tpr", "demo-next.tpr", "--kind", "compute", "--threshold", "5",
                   "--fail-on-regression"});
  EXPECT_EQ(gate.status, 3);
  EXPECT_EQ(tarn_testing::lines_of(gate.out), table_of("samples of kind compute", 5, 192, 3));
  EXPECT_EQ(gate.err, "Error: 1 groups slower than the threshold\n\nCaused by:\n    \"matmul_f32\"\n");

  // The straggler holds phase 3/1 up: 600 cycles against a mean of
  // (63 * 300 + 600) / 64.
  expect_lines(
      cli({"profile-phases", "demo-next.tpr"}),
      {"tiles=64 matched=384/384 spanCycles=64692 spanMs=0.043128 phases=4 computeCycles=89132 syncCycles=6144 "
       "exchangeCycles=5120 idleCycles=8192 balanceSavingCycles=295.31 balanceSavingMs=0.000197 savingPercent=0.46 "
       "largestSaving=3/1 phasesForHalfSaving=1",
       "phase=3/1 startCycle=1392 spanCycles=63300 spanMs=0.042200 tiles=64 criticalTile=5 maxComputeCycles=600 "
       "meanComputeCycles=304.69 imbalance=1.97 syncCycles=0 exchangeCycles=0 balanceSavingCycles=295.31 "
       "balanceSavingMs=0.000197 savingPercent=0.46 topKernel=\"softmax_f32\"",
       "phase=0/0 startCycle=0 spanCycles=63352 spanMs=0.042235 tiles=64 criticalTile=0 maxComputeCycles=352 "
       "meanComputeCycles=352.00 imbalance=1.00 syncCycles=0 exchangeCycles=0 balanceSavingCycles=0.00 "
       "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"matmul_f32\"",
       "phase=1/0 startCycle=352 spanCycles=63176 spanMs=0.042117 tiles=64 criticalTile=0 maxComputeCycles=0 "
       "meanComputeCycles=0.00 imbalance=n/a syncCycles=6144 exchangeCycles=5120 balanceSavingCycles=0.00 "
       "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"\"",
       "phase=2/1 startCycle=528 spanCycles=63864 spanMs=0.042576 tiles=64 criticalTile=0 maxComputeCycles=736 "
       "meanComputeCycles=736.00 imbalance=1.00 syncCycles=0 exchangeCycles=0 balanceSavingCycles=0.00 "
       "balanceSavingMs=0.000000 savingPercent=0.00 topKernel=\"relu_f32\""});
  expect_lines(
      cli({"profile-phases", "demo-next.tpr", "--baseline", "demo.tpr"}),
      {"clockHz=1500000000 comparedIn=cycles baseSpanCycles=64392 newSpanCycles=64692 spanChange=+300 "
       "spanChangePercent=+0.47 basePhases=4 newPhases=4 comparedPhases=4 baseOnlyPhases=0 newOnlyPhases=0 "
       "criticalTileMoves=1",
       "phase=3/1 baseSpanCycles=63400 newSpanCycles=63300 spanChange=-100 spanChangePercent=-0.16 "
       "baseCriticalTile=0 newCriticalTile=5 criticalTileMoved=yes baseImbalance=1.00 newImbalance=1.97 "
       "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=295.31",
       "phase=0/0 baseSpanCycles=63320 newSpanCycles=63352 spanChange=+32 spanChangePercent=+0.05 "
       "baseCriticalTile=0 newCriticalTile=0 criticalTileMoved=no baseImbalance=1.00 newImbalance=1.00 "
       "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=0.00",
       "phase=1/0 baseSpanCycles=63176 newSpanCycles=63176 spanChange=+0 spanChangePercent=+0.00 "
       "baseCriticalTile=0 newCriticalTile=0 criticalTileMoved=no baseImbalance=n/a newImbalance=n/a "
       "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=0.00",
       "phase=2/1 baseSpanCycles=63496 newSpanCycles=63864 spanChange=+368 spanChangePercent=+0.58 "
       "baseCriticalTile=0 newCriticalTile=0 criticalTileMoved=no baseImbalance=1.00 newImbalance=1.00 "
       "baseBalanceSavingCycles=0.00 newBalanceSavingCycles=0.00"});
}

}  // namespace
