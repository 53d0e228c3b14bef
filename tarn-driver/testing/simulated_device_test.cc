/*
 * Runs one gtest case again in a second process with the simulator preloaded, and gathers what it
 * leaves behind into a SimulatorRun. An environment variable set by the parent tells the child
 * which branch of the shared test body to take. Device actions come back through a trace file,
 * assertion results through the exit status and output. Captured log events stay in their own
 * process, in one list shared by the sink and LogCapture.
 */
#include "simulated_device_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "process.h"
#include "sim_testing.h"

namespace tarn_driver_testing {

namespace {
constexpr const char* child_variable = "TARN_DRIVER_TEST_IN_SIMULATOR";

std::vector<std::string>& captured() {
  static std::vector<std::string> events;
  return events;
}

class CaptureSink : public tarn_log::Sink {
 public:
  void write(const tarn_log::Event& event) override {
    std::string line(tarn_log::level_name(event.level));
    line += " ";
    line += event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + tarn_log::format_value(field);
    captured().push_back(std::move(line));
  }
};
}  // namespace

bool in_simulator() { return std::getenv(child_variable) != nullptr; }

bool SimulatorRun::passed() const {
  // The text is checked as well as the status, because gtest also exits with 0 when the filter
  // matches no test or the test is skipped.
  return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

SimulatorRun run_in_simulator(std::map<std::string, std::optional<std::string>> env) {
  // Null outside a running test, so this must be called from a test body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  tarn_testing::ScratchDir scratch;
  auto trace_path = scratch / "trace";
  // These entries are set after the caller's and replace any with the same names.
  env["LD_PRELOAD"] = tarn_sim_testing::preload(TARN_SIM_LIBRARY);
  env["TARN_SIM_DEVICE"] = device_path;
  env["TARN_SIM_TRACE"] = trace_path.string();
  env[child_variable] = "1";
  // A child that inherited this would write its report where the parent writes its own.
  env["GTEST_OUTPUT"] = std::nullopt;
  auto result = tarn_testing::run_process({"/proc/self/exe", "--gtest_filter=" + filter}, {.env = env});
  SimulatorRun run;
  run.status = result.status;
  run.output = result.out + result.err;
  if (std::filesystem::exists(trace_path)) run.trace = tarn_testing::lines_of(tarn_testing::read_file(trace_path));
  return run;
}

std::vector<std::string> between_open_and_release(const std::vector<std::string>& trace) {
  // Four opening lines and two closing ones: a trace of 8 yields its fifth and sixth. A shorter
  // trace is returned whole, which also keeps the iterators in range.
  if (trace.size() < 6) return trace;
  return std::vector<std::string>(trace.begin() + 4, trace.end() - 2);
}

std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    for (auto prefix : prefixes)
      if (line.starts_with(prefix)) {
        kept.push_back(line);
        // A line matching several prefixes is kept once.
        break;
      }
  return kept;
}

LogCapture::LogCapture() {
  // The list outlives each LogCapture, so a new one starts by dropping earlier events.
  captured().clear();
  tarn_log::Filter filter;
  filter.default_level = tarn_log::Level::Trace;
  tarn_log::install(std::make_unique<CaptureSink>(), filter);
}

const std::vector<std::string>& LogCapture::events() const { return captured(); }

}  // namespace tarn_driver_testing
