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
//     if (in_simulator()) { ...device code and assertions...; return; }
//     auto run = run_in_simulator({{"TARN_SIM_FAIL", "IOCTL_SET_ID"}});
//     ASSERT_TRUE(run.passed()) << run.output;
//     EXPECT_EQ(run.trace, ...);
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarn_support.h"

namespace tarn_driver_testing {

// The node the simulator serves in these tests.
inline constexpr const char* kDevicePath = "/dev/tarn-driver-test";

bool in_simulator();

struct SimulatorRun {
  int status = -1;
  std::string output;  // the child's standard output and error
  std::vector<std::string> trace;
  bool passed() const;
};

SimulatorRun run_in_simulator(std::map<std::string, std::optional<std::string>> env = {});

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
