// device-probe run as a user would, against the simulated device: the
// result line, the exact error report for each injected fault, and the
// simulator's trace showing that the device was released on every path.
#include <gtest/gtest.h>

#include "../tarn-sim/sim_testing.h"
#include "process.h"

namespace tarn_stack {
namespace {

using tarn_testing::run_cli;
using Lines = std::vector<std::string>;

// The same path goes to the command and to TARN_SIM_DEVICE, so the two agree by default.
// LogsEachStep spells it out in its expected log lines and must change with it.
constexpr const char* device_node = "/dev/tarn-probe-test";

// An empty trace means that the run left no trace file, or one without lines.
struct Probe {
  tarn_testing::ProcessResult result;
  Lines trace;
};

// Runs the command once in a child process and collects its output and trace. The simulator is
// told about device_node whatever `device` says, so passing another path makes the command open a
// node that TARN_SIM_DEVICE does not name. `env` is taken by value because the entries below are
// added to it.
Probe probe(std::map<std::string, std::optional<std::string>> env, const std::string& device = device_node) {
  tarn_testing::ScratchDir scratch;
  auto trace = scratch / "trace";
  env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
  env["TARN_SIM_DEVICE"] = device_node;
  env["TARN_SIM_TRACE"] = trace.string();
  // Unlike the assignments above, this keeps a value the caller gave: LogsEachStep asks for
  // "info", while the other tests need logging off because they compare the output streams
  // exactly.
  env.try_emplace("TARN_LOG", "off");
  Probe probe{run_cli({"device-probe", "--device", device}, {.env = env}), {}};
  // The trace has to be read here, after the child has ended and before `scratch` goes out of
  // scope at the return.
  if (std::filesystem::exists(trace)) probe.trace = tarn_testing::lines_of(tarn_testing::read_file(trace));
  return probe;
}

// What a successful open leaves in the trace. The faults that strike during initialisation start
// from this prefix, and the expected traces end with released_trace, which undoes the mapping
// before the descriptor.
const Lines opened_trace = {"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH", "IOCTL_SET_ID"};
const Lines released_trace = {"munmap length=0x80000", "close"};

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The lines between opened_trace and released_trace are the initialisation requests in order. The
// comparison is exact, so an added, dropped or reordered request fails here.
TEST(DeviceProbe, PassesAndReleasesTheDevice) {
  auto run = probe({});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "deviceProbe=PASS\n");
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.trace, joined({opened_trace,
                               {"IOCTL_STOP_MONITORING",
                                "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 received=0x40780000,0x0,0x0,0x0,0x0",
                                "IOCTL_START_MONITORING", "IOCTL_ACCUMULATE_ERRORS", "IOCTL_NOTIFY_RESET",
                                "IOCTL_SET_SECONDARY_ID id=0"},
                               released_trace}));
}

// Log lines share standard output with the result line, so this also fixes their order: the result
// comes after initialisation and before the completion record. Timestamps differ from run to run
// and are stripped first.
TEST(DeviceProbe, LogsEachStep) {
  auto run = probe({{"TARN_LOG", "info"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(tarn_testing::strip_timestamps(run.result.out),
            "  INFO opening TARN device path=/dev/tarn-probe-test\n"
            "  INFO TARN device attached path=/dev/tarn-probe-test\n"
            "  INFO initializing TARN device\n"
            "  INFO TARN device initialized\n"
            "deviceProbe=PASS\n"
            "  INFO command completed\n");
}

TEST(DeviceProbe, MissingNode) {
  auto run = probe({}, "/nonexistent/tarn0");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err,
            "Error: open TARN device: No such file or directory (os error 2)\n\n"
            "Caused by:\n    No such file or directory (os error 2)\n");
  // The failed open must not have reached the simulator, so nothing is recorded.
  EXPECT_EQ(run.trace, Lines{});
}

// Every injected fault ends the probe with the driver's own report, no
// result line, and the device released.
TEST(DeviceProbe, InjectedFaults) {
  // Error 5 is what the simulator injects when a case sets no TARN_SIM_FAIL_ERRNO; only the
  // mailbox case chooses another, 110.
  const std::string eio = "Input/output error (os error 5)";
  // One fault and its expected report. `has_cause` is false where the driver rejects an answer
  // instead of passing on a system error. An empty `trace` asks only for the check of the last
  // three lines.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
    bool has_cause;
    Lines trace;
  };
  // The cases follow the order of the device steps, so each shows how much there is to undo:
  // nothing after a failed open, only the close after a failed mmap, and both munmap and close
  // from the attach on.
  const Case cases[] = {
      {{{"TARN_SIM_FAIL", "open"}}, "open TARN device: " + eio, true, {"open -> injected error 5"}},
      {{{"TARN_SIM_FAIL", "mmap"}},
       "map configuration BAR: " + eio,
       true,
       {"open", "mmap length=0x80000 offset=0x0 -> injected error 5", "close"}},
      {{{"TARN_SIM_FAIL", "IOCTL_ATTACH"}},
       "attach TARN: " + eio,
       true,
       joined({{"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH -> injected error 5"}, released_trace})},
      {{{"TARN_SIM_FAIL", "IOCTL_SET_ID"}},
       "set TARN ID: " + eio,
       true,
       joined({{"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH", "IOCTL_SET_ID -> injected error 5"},
               released_trace})},
      {{{"TARN_SIM_FAIL", "IOCTL_STOP_MONITORING"}},
       "stop monitoring: " + eio,
       true,
       joined({opened_trace, {"IOCTL_STOP_MONITORING -> injected error 5"}, released_trace})},
      {{{"TARN_SIM_FAIL", "IOCTL_MAILBOX"}, {"TARN_SIM_FAIL_ERRNO", "110"}},
       "ICU mailbox transaction: Connection timed out (os error 110)",
       true,
       joined({opened_trace,
               {"IOCTL_STOP_MONITORING", "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 -> injected error 110"},
               released_trace})},
      {{{"TARN_SIM_ICU_RESPONSE", "0x40790000"}},
       "invalid device data: unexpected ICU reset response",
       false,
       joined({opened_trace,
               {"IOCTL_STOP_MONITORING",
                "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 received=0x40790000,0x0,0x0,0x0,0x0"},
               released_trace})},
      {{{"TARN_SIM_FAIL", "IOCTL_START_MONITORING"}}, "start monitoring: " + eio, true, {}},
      {{{"TARN_SIM_FAIL", "IOCTL_ACCUMULATE_ERRORS"}}, "accumulate errors: " + eio, true, {}},
      {{{"TARN_SIM_FAIL", "IOCTL_NOTIFY_RESET"}}, "notify reset: " + eio, true, {}},
      {{{"TARN_SIM_FAIL", "IOCTL_SET_SECONDARY_ID"}}, "set secondary TARN ID: " + eio, true, {}},
  };
  for (const Case& c : cases) {
    auto run = probe(c.env);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    std::string report = "Error: " + c.message + "\n";
    // The cause repeats the message after its first ": ", so "stop monitoring: Input/output error
    // (os error 5)" gives "Input/output error (os error 5)". The ICU response message contains ":
    // " as well, which is why the flag decides and not the text.
    if (c.has_cause) report += "\nCaused by:\n    " + c.message.substr(c.message.find(": ") + 2) + "\n";
    EXPECT_EQ(run.result.err, report);
    if (!c.trace.empty()) {
      EXPECT_EQ(run.trace, c.trace);
    } else {
      // The failing request is the last one, and the device is released.
      ASSERT_GE(run.trace.size(), 3u);
      // released_trace has two lines, so the failing request is third from the end. The size
      // assertion above keeps this unsigned subtraction from wrapping on a short trace.
      EXPECT_TRUE(run.trace[run.trace.size() - 3].ends_with("-> injected error 5")) << run.trace[run.trace.size() - 3];
      EXPECT_EQ(Lines(run.trace.end() - 2, run.trace.end()), released_trace);
    }
  }
}

// The lower half-word of the ICU's answer is not examined.
TEST(DeviceProbe, IcuStatusHalfIsNotExamined) {
  // The upper half, 0x4078, matches the normal answer 0x40780000, so the probe passes despite the
  // 0xabcd below it. The fault table's 0x40790000 differs in the upper half and is refused.
  auto run = probe({{"TARN_SIM_ICU_RESPONSE", "0x4078abcd"}});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "deviceProbe=PASS\n");
}

}  // namespace
}  // namespace tarn_stack
