// Synchronisation marks and polling waits, against the simulated device.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using namespace std::chrono_literals;
// The simulated-device helpers.
using namespace tarn_driver_testing;
using Lines = std::vector<std::string>;

// Both processes run this body: the child drives the device, then the parent checks the trace it
// left. The trace must hold only the 0xffff write and its take, which shows that the three refused
// calls wrote nothing to the device.
TEST(Marks, RangeAndRegisterChecksComeFirst) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto too_big = device->set_mark(0x10000);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(), "invalid device data: HSP mark out of range");
    // The range check comes before the register check.
    EXPECT_EQ(device->write_sync_mark(0x3034, 0x10000).error().display(), "invalid device data: HSP mark out of range");
    // Mark 1 is in range, so only the register check can refuse this call.
    auto not_hsp = device->write_sync_mark(0x3034, 1);
    ASSERT_FALSE(not_hsp);
    EXPECT_EQ(not_hsp.error().display(),
              "invalid device data: 0x3034 is not an HSP synchronization control register");
    // The largest mark is written, and the device takes it.
    ASSERT_TRUE(device->set_mark(0xFFFF));
    // The device takes a mark by setting the register back to 0, so waiting for 0 means waiting
    // for the take.
    ASSERT_TRUE(device->wait_mark(HSP_MARK, 0, 10s));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{"write HSP_MARK = 0xffff", "take HSP_MARK 0xffff"}));
}

// The register is read before the timeout or the poll callback comes into play, so a 0s wait
// succeeds with no polls when the value is already there.
TEST(Marks, ValueAlreadyPresentIsFoundOnTheFirstRead) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // Bits 16 to 31 do not count: 0x10000 reads as mark 0.
    ASSERT_TRUE(device->write_config(HSP_ACK, 0x10000));
    int polls = 0;
    // Installed after the open and the write, so that the list holds only the wait's own events.
    // The logged value is the masked one, 0 and not 0x10000.
    LogCapture log;
    auto waited = device->wait_mark_with(HSP_ACK, 0, 0s, [&](const Device&) -> Result<> {
      ++polls;
      return {};
    });
    ASSERT_TRUE(waited) << waited.error().display();
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(log.events(), (Lines{"TRACE waiting for HSP mark register=0x3030 expected=0 timeout_ms=0",
                                   "TRACE observed HSP mark register=0x3030 observed=0"}));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
}

TEST(Marks, MarkTakenByTheDevice) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // Each mark is waited for before the next is written; otherwise the second write could replace
    // a mark not yet taken, and the strict write, take order in the trace would not hold.
    for (std::uint32_t mark : {1u, 2u}) {
      ASSERT_TRUE(device->set_mark(mark));
      ASSERT_TRUE(device->wait_mark(HSP_MARK, 0, 10s));
    }
    ASSERT_TRUE(device->write_sync_mark(HSP_ACK, 1));
    ASSERT_TRUE(device->wait_mark(HSP_ACK, 0, 10s));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{"write HSP_MARK = 0x1", "take HSP_MARK 0x1", "write HSP_MARK = 0x2",
                                      "take HSP_MARK 0x2", "write HSP_ACK = 0x1", "take HSP_ACK 0x1"}));
}

// The simulator is told to leave both registers alone, so the 3 written to HSP_ACK is still there
// when the 20ms run out, and the error reports it as the observed value.
TEST(Marks, WaitTimesOutWithTheLastValueRead) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    ASSERT_TRUE(device->write_sync_mark(HSP_ACK, 3));
    int polls = 0;
    auto waited = device->wait_mark_with(HSP_ACK, 0, 20ms, [&](const Device&) -> Result<> {
      ++polls;
      return {};
    });
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(waited.error().display(), "device timeout: HSP register 0x3030: expected 0, observed 3");
    // How often the callback runs in 20ms depends on the machine, so only a lower bound is
    // checked.
    EXPECT_GE(polls, 1);
    // An expected value above 0xFFFF can never match the masked register.
    ASSERT_TRUE(device->write_config(HSP_MARK, 0x10005));
    // The register holds 0x10005, which masks to 5, while the expected value stays whole: 0x10005
    // is 65541.
    EXPECT_EQ(device->wait_mark(HSP_MARK, 0x10005, 0s).error().display(),
              "device timeout: HSP register 0x302c: expected 65541, observed 5");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_IGNORE_MARKS", "HSP_ACK,HSP_MARK"}});
  // No take line at all confirms that the timeouts came from marks left in place.
  EXPECT_EQ(lines_starting_with(run.trace, {"take"}), Lines{});
}

TEST(Marks, PollErrorEndsTheWait) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    ASSERT_TRUE(device->set_mark(4));
    int polls = 0;
    // The callback's error is returned unchanged after a single poll, long before the 10s limit.
    // HSP_MARK has to be ignored by the simulator, or the device could take mark 4 and the wait
    // could succeed instead.
    auto waited = device->wait_mark_with(HSP_MARK, 0, 10s, [&](const Device&) -> Result<> {
      ++polls;
      return std::unexpected(DriverError::invalid("stop"));
    });
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "invalid device data: stop");
    EXPECT_EQ(polls, 1);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_IGNORE_MARKS", "HSP_MARK"}});
}

// A bad offset comes back as its own error and is not reported as a timeout.
TEST(Marks, BadRegisterOffsetEndsTheWait) {
  auto check = [](const Device& device) {
    auto waited = device.wait_mark(0x2002, 0, 10s);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "invalid device data: configuration offset 0x2002");
  };
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    check(*device);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
}

// The busy bit is 0x100. Writing 0x10013F sets it and starts a transfer; once that is done the
// register reads 0x10003F, the same value without the bit. The zone is written first because the
// control write is what starts the transfer. The earlier write of 0xfffffeff starts none, so the
// trace numbers this one 1.
TEST(Autoloader, TransferFinishes) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // Busy bit clear with every other bit set: done at once.
    ASSERT_TRUE(device->write_config(AUTOLOADER_CONTROL, ~autoloader_busy_bit));
    ASSERT_TRUE(device->wait_autoloader(0s));
    ASSERT_TRUE(device->write_config(AUTOLOADER_ZONE, 0x2000400));
    ASSERT_TRUE(device->write_config(AUTOLOADER_CONTROL, 0x10013F));
    auto waited = device->wait_autoloader(2s);
    EXPECT_TRUE(waited) << waited.error().display();
    EXPECT_EQ(device->read_config(AUTOLOADER_CONTROL).value(), 0x10003Fu);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(between_open_and_release(run.trace),
            (Lines{"write AUTOLOADER_CONTROL = 0xfffffeff", "write AUTOLOADER_ZONE = 0x2000400",
                   "write AUTOLOADER_CONTROL = 0x10013f", "autoloader transfer 1: zone=0x2000400 words=0",
                   "autoloader transfer 1 done"}));
}

// With the simulator holding the busy bit set, the wait can only end by its timeout.
TEST(Autoloader, StaysBusy) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    ASSERT_TRUE(device->write_config(AUTOLOADER_CONTROL, 0x100));
    auto waited = device->wait_autoloader(20ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "device timeout: hardware autoloader");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_AUTOLOADER_BUSY", "1"}});
}

// Once signals are blocked, an interrupt that arrives during a device wait
// stays pending: the wait runs to its end and the program goes on.
TEST(Signals, InterruptDuringAWaitDoesNotEndTheProgram) {
  if (in_simulator()) {
    // Two one-way pipes order the steps: `ready` carries a byte from child to parent, `sent` one
    // from parent to child.
    int ready[2], sent[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(sent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The forked child leaves through _exit on each path, because a gtest assertion would return
    // from the body and let a second copy of the test runner carry on. Codes 10 to 14 tell which
    // step failed.
    if (child == 0) {
      // The process under test: it owns the device and waits on a mark the
      // device never takes.
      if (!block_device_interrupt_signals()) _exit(10);
      auto device = Device::open(device_path);
      if (!device || !device->set_mark(1)) _exit(11);
      bool first = true;
      auto waited = device->wait_mark_with(HSP_MARK, 0, 50ms, [&](const Device&) -> Result<> {
        // The parent sends one byte only, so a second read here would block for good.
        if (first) {
          // Tell the parent we are inside the wait, and stay there until
          // the interrupt has been sent.
          first = false;
          char byte = 'r';
          if (write(ready[1], &byte, 1) != 1 || read(sent[0], &byte, 1) != 1) _exit(12);
        }
        return {};
      });
      // HSP_MARK is ignored by the simulator, so a wait that runs its full course must end in a
      // timeout; success or another error means it was cut short.
      if (waited || waited.error().kind != DriverErrorKind::Timeout) _exit(13);
      sigset_t pending;
      sigpending(&pending);
      // A SIGINT still pending proves that it arrived and was held back, not that it was never
      // sent.
      _exit(sigismember(&pending, SIGINT) ? 0 : 14);
    }
    char byte;
    // Blocks until the child is inside the wait, by which time its signals are already blocked.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The signal goes before the byte that frees the child. In the other order the child could
    // finish and look for a pending SIGINT before it was sent, and exit with 14.
    ASSERT_EQ(kill(child, SIGINT), 0);
    ASSERT_EQ(write(sent[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_IGNORE_MARKS", "HSP_MARK"}});
}

}  // namespace
}  // namespace tarn_driver
