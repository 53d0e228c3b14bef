// The runtime against the simulated device: the order of the driver steps
// it runs, what a failure leaves open, the package's configuration writes
// after the load, and the error it reports.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <iostream>

#include "bootloader_elf.h"
#include "configuration_image_writer.h"
#include "error_chain.h"
#include "simulated_device_test.h"
#include "tarn_runtime.h"

namespace tarn_runtime {
namespace {

using namespace tarn_driver_testing;
using Lines = std::vector<std::string>;

// 64 tiles at the secondary-loader address, and the package's own
// configuration writes.
tarn_package::Application application(std::vector<tarn_package::DeviceConfigWrite> writes = {}) {
  tarn_package::Application app;
  for (std::uint32_t t = 0; t < 64; ++t) {
    tarn_package::Segment segment{.address = 0x4C010, .memory_size = 32};
    segment.data = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(t));
    app.tiles.push_back({.physical_tile = t, .entry_point = 0x4C010, .command_address = 0x4C010,
                         .diagnostic_address = 0x4C010, .segments = {segment}});
  }
  app.device_config_writes = std::move(writes);
  return app;
}

std::string bootloader() { return bootloader_elf({tarn_elf_testing::WantedSegment{.address = 0x4C000, .data = "boot"}}); }

// The runtime's text is the driver's after "driver error: ", and the
// driver's error, with its own causes, is the first cause.
TEST(RuntimeError, DriverTextTwice) {
  RuntimeError error = tarn_driver::DriverError::io("open TARN device", ENOENT);
  EXPECT_EQ(error.display(), "driver error: open TARN device: No such file or directory (os error 2)");
  auto chain = tarn_support::as_error(error);
  EXPECT_EQ(chain.text, error.display());
  ASSERT_TRUE(chain.cause);
  EXPECT_EQ(chain.cause->text, "open TARN device: No such file or directory (os error 2)");
  ASSERT_TRUE(chain.cause->cause);
  EXPECT_EQ(chain.cause->cause->text, "No such file or directory (os error 2)");
  EXPECT_EQ(tarn_support::cause_count(chain), 2);

  RuntimeError invalid = tarn_driver::DriverError::invalid("bad configuration image");
  EXPECT_EQ(tarn_support::cause_count(tarn_support::as_error(invalid)), 1);
}

// open blocks the signals, opens, initialises and replays, in that order.
TEST(RuntimeOpen, BlocksSignalsThenOpensInitialisesAndReplays) {
  if (in_simulator()) {
    auto runtime = Runtime::open(device_path, configuration_image({{0x5404, 0x2}}));
    ASSERT_TRUE(runtime) << runtime.error().display();
    sigset_t blocked;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_TRUE(sigismember(&blocked, SIGINT));
    EXPECT_TRUE(sigismember(&blocked, SIGTERM));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace),
            (Lines{"IOCTL_STOP_MONITORING",
                   "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 received=0x40780000,0x0,0x0,0x0,0x0",
                   "IOCTL_START_MONITORING", "IOCTL_ACCUMULATE_ERRORS", "IOCTL_NOTIFY_RESET",
                   "IOCTL_SET_SECONDARY_ID id=0", "write XB0 = 0x2", "write HSP_MARK = 0x0", "write HSP_ACK = 0x0"}));
}

// A failure after the device was opened (initialisation or replay) closes
// it before the error comes back; a missing node opens nothing.
TEST(RuntimeOpen, FailuresLeaveNothingOpen) {
  if (in_simulator()) {
    auto missing = Runtime::open("/nonexistent/tarn-runtime-node", configuration_image({}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "driver error: open TARN device: No such file or directory (os error 2)");
    auto opened = Runtime::open(device_path, configuration_image({}, 3));
    ASSERT_FALSE(opened);
    std::cout << "RESULT " << opened.error().display() << "\n";
    return;
  }
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string result;
    std::string last_request;
  };
  const Case cases[] = {
      {{}, "driver error: invalid device data: bad configuration image size", "IOCTL_SET_SECONDARY_ID id=0"},
      {{{"TARN_SIM_FAIL", "IOCTL_MAILBOX"}}, "driver error: ICU mailbox transaction: Input/output error (os error 5)",
       "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 -> injected error 5"},
  };
  for (const Case& c : cases) {
    TARN_ASSERT_PASSES_IN_SIMULATOR(run, c.env);
    EXPECT_NE(run.output.find("RESULT " + c.result + "\n"), std::string::npos) << run.output;
    ASSERT_GE(run.trace.size(), 3u);
    EXPECT_EQ(Lines(run.trace.end() - 3, run.trace.end()), (Lines{c.last_request, "munmap length=0x80000", "close"}));
  }
}

TEST(RuntimeLoad, ConfigurationWritesFollowTheLoad) {
  if (in_simulator()) {
    auto runtime = Runtime::open(device_path, configuration_image({}));
    ASSERT_TRUE(runtime) << runtime.error().display();
    auto elf = bootloader();
    auto loaded = runtime->load(application({{.offset = 0x100, .value = 7}, {.offset = 0x104, .value = 8}}),
                                bytes_of(elf), 0);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // A write that fails stops the list; the ones before it stay made.
    auto failed = runtime->load(application({{.offset = 0x108, .value = 9}, {.offset = 0x80000, .value = 1},
                                             {.offset = 0x10C, .value = 10}}),
                                bytes_of(elf), 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "driver error: invalid device data: configuration offset 0x80000");
    EXPECT_EQ(runtime->device().read_config(0x108).value(), 9u);
    EXPECT_EQ(runtime->device().read_config(0x10C).value(), 0u);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Each load ends with the transport detached; the package's writes come
  // after that, never before the tiles.
  EXPECT_EQ(lines_starting_with(run.trace, {"final mark", "IOCTL_DETACH_BUFFER", "write 0x1"}),
            (Lines{"final mark 1: application running", "IOCTL_DETACH_BUFFER index=0", "write 0x100 = 0x7",
                   "write 0x104 = 0x8", "final mark 1: application running", "IOCTL_DETACH_BUFFER index=0",
                   "write 0x108 = 0x9"}));
}

// A session is created unstarted with its own copy of the protocol; it
// refers to the device the runtime keeps on the heap, so moving the
// Runtime does not move the device from under it.
TEST(RuntimeHostSession, UnstartedAndValidAfterTheRuntimeMoves) {
  if (in_simulator()) {
    auto opened = Runtime::open(device_path, configuration_image({}));
    ASSERT_TRUE(opened) << opened.error().display();
    auto app = application();
    app.host_exchange.pages = {{.index = 1, .size = 64}};
    app.host_exchange.attach_order = {1};
    app.host_exchange.command_page = 1;
    app.host_exchange.calls.push_back({.name = "none", .command = 3, .phases = 1});
    std::optional<Runtime> moved;  // outlives the session, as it must
    auto session = opened->host_session(app);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->protocol(), app.host_exchange);
    EXPECT_TRUE(session->attached_pages().empty());
    app.host_exchange.calls.clear();  // the session's copy is its own
    moved.emplace(std::move(*opened));
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->invoke("none", {}));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Creating the session sent nothing: the first request after the replay
  // is the start's.
  auto replayed = std::find(run.trace.begin(), run.trace.end(), "write HSP_ACK = 0x0");
  ASSERT_NE(replayed, run.trace.end());
  EXPECT_EQ(*(replayed + 1), "write HOST_BUFFER_SETUP = 0x800");
}

}  // namespace
}  // namespace tarn_runtime
