// Test support: run a test's device code against the simulated device.
//
// The simulator is preloaded, so it cannot be switched on inside the test
// process itself. A test that needs it runs twice: the parent calls
// `run_in_simulator`, which starts this same test binary for only this test
// with the simulator preloaded and a fresh trace file; in that child,
// `in_simulator()` is true and the test body drives the device (its gtest
// assertions decide the child's exit status). The parent then checks the
// child's status and the simulator's trace.
//
//   TEST(Suite, Case) {
//     if (in_simulator()) {
//       TARN_OPEN_SIMULATED_DEVICE(device);
//       ...device code and assertions...;
//       return;
//     }
//     TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_FAIL", "IOCTL_SET_ID"}});
//     EXPECT_EQ(between_open_and_release(run.trace), ...);
//   }
//
// A test that checks nothing in the parent opens with
// TARN_RUN_BODY_IN_SIMULATOR() instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "tarn_support.h"

namespace tarn_driver_testing {

// The node the simulator serves in these tests.
inline constexpr const char* device_path = "/dev/tarn-driver-test";

bool in_simulator();

struct SimulatorRun {
  int status = -1;
  std::string output;  // the child's standard output and error
  std::vector<std::string> trace;
  bool passed() const;
};

SimulatorRun run_in_simulator(std::map<std::string, std::optional<std::string>> env = {});

// The trace between the device's opening sequence (open, mmap, the attach
// and set-ID requests) and its release (munmap, close).
std::vector<std::string> between_open_and_release(const std::vector<std::string>& trace);

// The lines that start with one of `prefixes`, in order.
std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             std::initializer_list<std::string_view> prefixes);

// Collects log events (in the child) as "LEVEL message name=value ...".
class LogCapture {
 public:
  LogCapture();
  const std::vector<std::string>& events() const;
};

}  // namespace tarn_driver_testing

// Runs this test in the simulator with `...` (optional) as extra
// environment, and asserts that the child passed; `run` is its SimulatorRun.
#define TARN_ASSERT_PASSES_IN_SIMULATOR(run, ...)                        \
  auto run = ::tarn_driver_testing::run_in_simulator(__VA_ARGS__); \
  ASSERT_TRUE(run.passed()) << run.output

// In the parent, runs this test in the simulator, asserts that it passed
// and returns; in the child, does nothing, so the body that follows runs.
#define TARN_RUN_BODY_IN_SIMULATOR()                  \
  if (!::tarn_driver_testing::in_simulator()) {       \
    TARN_ASSERT_PASSES_IN_SIMULATOR(parent_run_); \
    return;                                           \
  }                                                   \
  static_assert(true)

// In the child: opens the simulated device as `device` and asserts that
// it opened.
#define TARN_OPEN_SIMULATED_DEVICE(device)                                       \
  auto device = ::tarn_driver::Device::open(::tarn_driver_testing::device_path); \
  ASSERT_TRUE(device) << device.error().display()
