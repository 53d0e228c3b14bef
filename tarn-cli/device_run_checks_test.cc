// What host-run refuses before it opens the device, through the real binary
// on the demo package (tarn-demo bundle) with calls changed or added: the
// phase and batch bounds of a call, and, for a list of calls, the first one
// that would fail, reported with the run's own text. "The device was never
// opened" means the simulated device wrote no trace at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tarn-sim/sim_testing.h"
#include "package_builder.h"
#include "process.h"
#include "tarn_package.h"

namespace tarn_stack {
namespace {

using tarn_package::HostCall;
using tarn_package::HostExchange;

constexpr const char* device_node = "/dev/tarn-run-checks-test";

class HostRunChecks : public ::testing::Test {
 protected:
  tarn_testing::ScratchDir dir;

  // The demo bundle: demo.tarn (calls step, stream and collect),
  // bootloader.elf, device.cfg, and step.in and stream.in of 256 bytes each.
  void SetUp() override {
    tarn_testing::write_file(dir / "tile.bin", std::string(32, '\x13'));
    auto bundle = tarn_testing::run_process({TARN_DEMO_BINARY, "bundle", "tile.bin", "0x4c010", "64", "."},
                                            {.cwd = dir.path()});
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    tarn_testing::write_file(dir / "short.in", std::string(255, 'x'));
  }

  // app.tarn: the demo package with `change` applied to its host exchange.
  void write_package(const std::function<void(HostExchange&)>& change) {
    auto file = tarn_support::OwnedFile::open(dir / "demo.tarn");
    ASSERT_TRUE(file.has_value());
    auto application = tarn_package::Application::read(std::move(*file));
    ASSERT_TRUE(application.has_value()) << application.error().display();
    change(application->host_exchange);
    tarn_package_builder::write_package(dir / "app.tarn", *application);
  }

  bool device_opened() { return std::filesystem::exists(dir / "trace"); }

  tarn_testing::ProcessResult host_run(const std::vector<std::string>& calls_and_options,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"host-run", "app.tarn", "bootloader.elf", "device.cfg", "--device", device_node};
    args.insert(args.end(), calls_and_options.begin(), calls_and_options.end());
    env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
    env["TARN_SIM_DEVICE"] = device_node;
    env["TARN_SIM_TRACE"] = (dir / "trace").string();
    env["TARN_SIM_PACKAGE"] = (dir / "app.tarn").string();
    env["TARN_LOG"] = "off";
    std::filesystem::remove(dir / "trace");
    return tarn_testing::run_cli(args, {.env = env, .cwd = dir.path()});
  }
};

// A call of `phases` phases whose `input_batches` and `output_batches` are
// each one empty slice at the start of the command page.
HostCall spinning_call(std::string name, std::uint32_t phases, std::uint32_t input_batches = 0,
                       std::uint32_t output_batches = 0) {
  HostCall call{.name = std::move(name), .command = 0x40, .phases = phases};
  for (std::uint32_t i = 1; i <= input_batches; ++i) {
    call.inputs.push_back({.page = 0, .page_offset = 0, .file_offset = 0, .size = 0});
    call.input_batch_ends.push_back(i);
  }
  for (std::uint32_t i = 1; i <= output_batches; ++i) {
    call.outputs.push_back({.page = 0, .page_offset = 0, .file_offset = 0, .size = 0});
    call.output_batch_ends.push_back(i);
  }
  return call;
}

// At the limit the checks pass and the device is opened next (made to fail
// here, so that no test passes 65536 phases); one above, the package is
// refused without opening it. Calls that are not run are not bounded.
TEST_F(HostRunChecks, PhasesAndBatchesOfACallAreBounded) {
  const std::string open_failed =
      "Error: driver error: open TARN device: Input/output error (os error 5)\n\n"
      "Caused by:\n    0: open TARN device: Input/output error (os error 5)\n    1: Input/output error (os error 5)\n";
  auto refused = [](const std::string& what) {
    return "Error: invalid package: host call spin has " + what + " a call may have\n";
  };
  struct Case {
    HostCall call;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {spinning_call("spin", 65536), ""},
      {spinning_call("spin", 65537), refused("65537 phases, more than the 65536")},
      {spinning_call("spin", 4294967295u), refused("4294967295 phases, more than the 65536")},
      {spinning_call("spin", 3, 32767), ""},
      {spinning_call("spin", 3, 16000, 16767), ""},
      {spinning_call("spin", 3, 32767, 1), refused("32768 batches, more than the 32767")},
      {spinning_call("spin", 3, 0, 32768), refused("32768 batches, more than the 32767")},
  };
  for (const Case& c : cases) {
    const std::string context = fmt::format("phases={} batches={}+{}", c.call.phases, c.call.input_batch_ends.size(),
                                            c.call.output_batch_ends.size());
    write_package([&](HostExchange& exchange) { exchange.calls.push_back(c.call); });
    auto result = host_run({"spin"}, {{"TARN_SIM_FAIL", "open"}});
    EXPECT_EQ(result.status, 1) << context;
    EXPECT_EQ(result.out, "") << context;
    if (c.err.empty()) {
      EXPECT_EQ(result.err, open_failed) << context;
      EXPECT_EQ(tarn_testing::read_file(dir / "trace"), "open -> injected error 5\n") << context;
    } else {
      EXPECT_EQ(result.err, c.err) << context;
      EXPECT_FALSE(device_opened()) << context;
    }
  }

  // A call over the bound that the command line does not name is no reason
  // to refuse the run of another.
  write_package([](HostExchange& exchange) { exchange.calls.push_back(spinning_call("spin", 4294967295u)); });
  auto other = host_run({"step", "--input", "step=step.in", "--output", "step=step.out"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "calls=1 hostRun=PASS\n");
}

// Each list of calls fails with the error of its first failing call, before
// the device is opened. The calls before that one really run: the same
// list cut just before it passes on the device, so the run, too, would
// reach that call and fail there.
TEST_F(HostRunChecks, TheFirstFailingCallIsReported) {
  // "spin" asks for too many phases; "x" is no call of the package.
  write_package([](HostExchange& exchange) { exchange.calls.push_back(spinning_call("spin", 65537)); });
  const std::vector<std::string> good_files = {"--input",  "step=step.in",      "--input",  "stream=stream.in",
                                               "--output", "step=step.out",     "--output", "stream=stream.out",
                                               "--output", "collect=runtime.out"};
  const std::vector<std::string> short_step = {"--input", "step=short.in", "--output", "step=step.out"};
  const std::vector<std::string> no_collect_output = {"--input", "step=step.in", "--output", "step=step.out"};
  const std::string unknown = "Error: invalid device data: unknown host call x\n";
  const std::string bad_input = "Error: invalid device data: step expects 256 bytes\n";
  const std::string too_many_phases =
      "Error: invalid package: host call spin has 65537 phases, more than the 65536 a call may have\n";
  const std::string no_path = "Error: call \"collect\" produced output without --output collect=PATH\n";
  struct Case {
    std::vector<std::string> calls;
    std::vector<std::string> files;
    std::size_t failing;  // index of the call that fails
    std::string err;
  };
  const Case cases[] = {
      {{"x", "step"}, short_step, 0, unknown},
      {{"step", "x"}, short_step, 0, bad_input},
      {{"step", "x", "flush"}, short_step, 0, bad_input},
      {{"stream", "x", "step"}, good_files, 1, unknown},
      {{"collect", "step", "x"}, {"--input", "step=short.in", "--output", "collect=runtime.out"}, 1, bad_input},
      {{"step", "step", "stream", "x", "x"}, good_files, 3, unknown},
      {{"collect", "collect", "stream", "spin", "x"}, good_files, 3, too_many_phases},
      {{"x", "spin"}, good_files, 0, unknown},
      {{"step", "collect", "x"}, no_collect_output, 1, no_path},
      {{"step", "x", "collect"}, no_collect_output, 1, unknown},
  };
  for (const Case& c : cases) {
    const std::string context = fmt::format("calls [{}]", fmt::join(c.calls, " "));
    std::vector<std::string> args = c.calls;
    args.insert(args.end(), c.files.begin(), c.files.end());
    auto result = host_run(args);
    EXPECT_EQ(result.status, 1) << context;
    EXPECT_EQ(result.out, "") << context;
    EXPECT_EQ(result.err, c.err) << context;
    EXPECT_FALSE(device_opened()) << context;

    std::vector<std::string> before(c.calls.begin(), c.calls.begin() + static_cast<std::ptrdiff_t>(c.failing));
    if (before.empty()) continue;
    before.insert(before.end(), c.files.begin(), c.files.end());
    auto reached = host_run(before);
    EXPECT_EQ(reached.status, 0) << context << ": " << reached.err;
    EXPECT_EQ(reached.out, fmt::format("calls={} hostRun=PASS\n", c.failing)) << context;
  }

  // An input file that cannot be examined is the run's to report, at its
  // call: an unknown call after it is never reached.
  auto missing = host_run({"step", "x", "--input", "step=missing.in", "--output", "step=step.out"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(device_opened());
}

}  // namespace
}  // namespace tarn_stack
