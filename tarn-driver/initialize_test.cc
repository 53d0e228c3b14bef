// Initialisation through the ICU mailbox and configuration replay, against
// the simulated device.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "configuration_image_writer.h"
#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

// The simulated-device helpers.
using namespace tarn_driver_testing;
using Lines = std::vector<std::string>;

// The complete request trace of a successful initialisation. It is compared as a whole, so adding,
// dropping or reordering a request in Device::initialize means changing this list too. The mailbox
// answer repeats the request's upper half-word, 0x4078, which initialize checks.
const Lines initialize_trace = {
    "IOCTL_STOP_MONITORING",
    "IOCTL_MAILBOX sent=0x4078020e,0x0,0x0,0x0,0x0 received=0x40780000,0x0,0x0,0x0,0x0",
    "IOCTL_START_MONITORING",
    "IOCTL_ACCUMULATE_ERRORS",
    "IOCTL_NOTIFY_RESET",
    "IOCTL_SET_SECONDARY_ID id=0",
};

// The body plays two roles: in the simulator it drives the device and checks what the host sees;
// outside, it starts that run and then checks the trace the device left.
TEST(Initialize, SequenceOfRequests) {
  if (in_simulator()) {
    LogCapture log;
    TARN_OPEN_SIMULATED_DEVICE(device);
    ASSERT_TRUE(device->initialize());
    // The capture begins before the device is opened, so the two lines logged by opening come
    // first.
    EXPECT_EQ(log.events(), (Lines{"INFO opening TARN device path=/dev/tarn-driver-test",
                                   "INFO TARN device attached path=/dev/tarn-driver-test",
                                   "INFO initializing TARN device", "INFO TARN device initialized"}));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace), initialize_trace);
}

// Only the upper half-word of the ICU's answer is checked.
TEST(Initialize, IcuResponseCheck) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto result = device->initialize();
    // Printed instead of asserted, because the same body serves accepted and rejected answers; the
    // outer half knows which to expect. The closing newline lets it match the whole result.
    std::cout << "RESULT " << (result ? "ok" : result.error().display()) << "\n";
    return;
  }
  struct Case {
    const char* response;
    const char* result;
  };
  // The request's upper half-word is 0x4078. 0x4078ffff still passes, since its low half is
  // ignored, while 0x40790000 differs by one in the half that counts.
  for (Case c : {Case{"0x40780000", "ok"}, Case{"0x4078ffff", "ok"},
                 Case{"0x40790000", "invalid device data: unexpected ICU reset response"},
                 Case{"0x0", "invalid device data: unexpected ICU reset response"}}) {
    TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_ICU_RESPONSE", c.response}});
    EXPECT_NE(run.output.find(std::string("RESULT ") + c.result + "\n"), std::string::npos) << run.output;
    // A rejected answer ends initialisation: monitoring is not restarted.
    bool restarted = !lines_starting_with(run.trace, {"IOCTL_START_MONITORING"}).empty();
    EXPECT_EQ(restarted, std::string(c.result) == "ok") << c.response;
  }
}

TEST(Initialize, EachFailingRequestNamesItsStep) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto result = device->initialize();
    ASSERT_FALSE(result);
    std::cout << "RESULT " << result.error().display() << "\n";
    return;
  }
  // Rows follow the order of requests in Device::initialize; the second column is the operation
  // text passed along with each ioctl there. A request added to the sequence needs a row here.
  const std::pair<const char*, const char*> cases[] = {
      {"IOCTL_STOP_MONITORING", "stop monitoring"},
      {"IOCTL_MAILBOX", "ICU mailbox transaction"},
      {"IOCTL_START_MONITORING", "start monitoring"},
      {"IOCTL_ACCUMULATE_ERRORS", "accumulate errors"},
      {"IOCTL_NOTIFY_RESET", "notify reset"},
      {"IOCTL_SET_SECONDARY_ID", "set secondary TARN ID"},
  };
  for (auto [request, operation] : cases) {
    // Error 19 is ENODEV on Linux, which gives the "No such device" text expected below.
    TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_FAIL", request}, {"TARN_SIM_FAIL_ERRNO", "19"}});
    EXPECT_NE(run.output.find(std::string("RESULT ") + operation + ": No such device (os error 19)\n"),
              std::string::npos)
        << run.output;
    // Nothing after the failing request.
    auto requests = between_open_and_release(run.trace);
    ASSERT_FALSE(requests.empty());
    // The trace ends with the failing request, which shows that initialize returned at once. A
    // failing IOCTL_MAILBOX, for example, leaves only IOCTL_STOP_MONITORING before it.
    EXPECT_TRUE(requests.back().starts_with(request)) << requests.back();
    EXPECT_TRUE(requests.back().ends_with("-> injected error 19")) << requests.back();
  }
}

// Device::mailbox hands back whatever the ICU answered, so a 0xffff status is still a successful
// call. Judging the answer is left to the caller, as initialize does.
TEST(Mailbox, ReturnsTheDevicesAnswer) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    MailboxMessage request;
    // Setting the first and last words shows in the trace that the message crosses at its full
    // length of five words.
    request.words[0] = 0x12340001;
    request.words[4] = 7;
    auto response = device->mailbox(request);
    ASSERT_TRUE(response);
    // The simulated ICU answers unknown commands with status 0xffff.
    EXPECT_EQ(response->words[0], 0x1234FFFFu);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{"IOCTL_MAILBOX sent=0x12340001,0x0,0x0,0x0,0x7 "
                                      "received=0x1234ffff,0x0,0x0,0x0,0x0"}));
}

TEST(ReplayConfiguration, GoodImages) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    LogCapture log;
    // An image without writes is valid and still clears both HSP registers, which accounts for the
    // first two writes in the trace.
    ASSERT_TRUE(device->replay_configuration(configuration_image({})));
    // Three of the five entries target 0x302C or 0x3030 and are left out, the repeated 0x302C
    // counting twice. The log therefore says 5 writes and 3 skipped, and two reach the device, in
    // image order.
    ASSERT_TRUE(device->replay_configuration(
        configuration_image({{0x5404, 0x11}, {0x302C, 7}, {0x2000, 0x22}, {0x3030, 1}, {0x302C, 9}})));
    EXPECT_EQ(device->read_config(0x5404).value(), 0x11u);
    EXPECT_EQ(device->read_config(0x2000).value(), 0x22u);
    EXPECT_EQ(log.events(), (Lines{"INFO replaying device configuration register_writes=0",
                                   "DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=0",
                                   "INFO replaying device configuration register_writes=5",
                                   "DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=3"}));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Captured HSP writes never reach the device; both registers are cleared
  // at the end of each replay.
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{"write HSP_MARK = 0x0", "write HSP_ACK = 0x0", "write XB0 = 0x11",
                                      "write CCSR = 0x22", "write HSP_MARK = 0x0", "write HSP_ACK = 0x0"}));
}

TEST(ReplayConfiguration, BadImages) {
  if (!in_simulator()) {
    TARN_ASSERT_PASSES_IN_SIMULATOR(run);
    // Only the write before the bad offset was made; nothing was cleared.
    EXPECT_EQ(between_open_and_release(run.trace), (Lines{"write 0x100 = 0x1"}));
    return;
  }
  TARN_OPEN_SIMULATED_DEVICE(device);
  auto two = configuration_image({{0x100, 1}, {0x104, 2}});
  // Fixes the length that the cut cases start from: 11 bytes fail before the count is logged, 27
  // and 29 bytes only on the size check after it.
  ASSERT_EQ(two.size(), 28u);
  auto wrong_magic = two;
  wrong_magic[7] = '2';
  auto shorter = std::vector<std::uint8_t>(two.begin(), two.end() - 1);
  auto longer = two;
  longer.push_back(0);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
    bool logged;  // the INFO event comes before the size check
  };
  // All cases run against one device, so its trace adds up over them. Only the last case writes
  // anything: 0x100 goes out, 0x2002 is refused because it is not a multiple of 4, and 0x104 is
  // never reached. A failed replay is not rolled back.
  const Case cases[] = {
      {{}, "bad configuration image", false},
      {std::vector<std::uint8_t>(two.begin(), two.begin() + 11), "bad configuration image", false},
      {wrong_magic, "bad configuration image", false},
      {shorter, "bad configuration image size", true},
      {longer, "bad configuration image size", true},
      {configuration_image({}, 0xFFFFFFFF), "bad configuration image size", true},
      {configuration_image({{0x100, 1}, {0x2002, 2}, {0x104, 3}}), "configuration offset 0x2002", true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the event counts apart. One event at most is expected,
    // since the closing DEBUG event is logged only when the replay succeeds.
    LogCapture log;
    auto result = device->replay_configuration(c.bytes);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().display(), std::string("invalid device data: ") + c.message);
    EXPECT_EQ(log.events().size(), c.logged ? 1u : 0u) << c.message;
  }
}

TEST(ReplayConfiguration, HspRegisterThatDoesNotClear) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // With an empty image, clearing the HSP registers is the only step left that can fail.
    auto result = device->replay_configuration(configuration_image({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid device data: HSP register 0x302c did not clear: observed 5");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_STUCK_REGISTER", "0x302c=5"}});
  // HSP_ACK is not touched once HSP_MARK failed.
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{"write HSP_MARK = 0x0 ignored, stuck at 0x5"}));
}

// The check after clearing masks the value read back with 0xFFFF, the width of a mark. 0x10000 and
// 0xffff0000 both mask to 0 and pass; 0x10001 masks to 1 and fails.
TEST(ReplayConfiguration, HighBitsOfHspRegistersAreIgnored) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto result = device->replay_configuration(configuration_image({}));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(result) << result.error().display();
    return;
  }
  for (const char* stuck : {"0x302c=0x10000", "0x3030=0xffff0000"}) {
    auto run = run_in_simulator({{"TARN_SIM_STUCK_REGISTER", stuck}});
    EXPECT_TRUE(run.passed()) << stuck << "\n" << run.output;
  }
  // This run is meant to fail: the EXPECT_TRUE above prints the replay's error, and the outer half
  // looks for it in the output.
  auto run = run_in_simulator({{"TARN_SIM_STUCK_REGISTER", "0x3030=0x10001"}});
  EXPECT_FALSE(run.passed());
  EXPECT_NE(run.output.find("HSP register 0x3030 did not clear: observed 1"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tarn_driver
