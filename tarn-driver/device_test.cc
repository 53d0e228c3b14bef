// Opening and releasing a device, raw requests and register bounds,
// against the simulated device.
#include <gtest/gtest.h>

#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::device_path;
using tarn_driver_testing::in_simulator;
using tarn_driver_testing::run_in_simulator;
using Lines = std::vector<std::string>;

TEST(DeviceOpen, MissingNodeIsAnOpenError) {
  auto device = Device::open("/nonexistent/tarn-device-node");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, DriverErrorKind::Io);
  EXPECT_EQ(device.error().operation, "open TARN device");
  // 2 is ENOENT, taken from errno right after the failed ::open.
  EXPECT_EQ(device.error().os_error, 2);
}

TEST(DeviceOpen, NulInPathOpensNothing) {
  // The body plays two roles: inside the simulator it drives the device and returns, and outside
  // it starts that run and then checks the trace of device calls it left.
  if (in_simulator()) {
    // The path up to the NUL is the simulated node: it must not be opened.
    std::string path = std::string(device_path) + std::string(1, '\0') + "x";
    auto device = Device::open(path);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), "invalid device data: NUL in path");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // The NUL check in Device::open comes before any system call, so even the "open" line is absent.
  EXPECT_EQ(run.trace, Lines{});
}

TEST(DeviceOpen, AttachesAndReleasesInReverseOrder) {
  if (in_simulator()) {
    auto device = Device::open(device_path);
    ASSERT_TRUE(device) << device.error().display();
    EXPECT_GE(device->fd(), 0);
    EXPECT_NE(device->config(), nullptr);
    // A moved-from device releases nothing; the new owner releases once.
    Device moved = std::move(*device);
    // `moved` is declared last and so is destroyed first, making the one munmap and close;
    // `device` then holds -1 and a null mapping, which release() skips.
    EXPECT_EQ(device->fd(), -1);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  EXPECT_EQ(run.trace, (Lines{"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH", "IOCTL_SET_ID",
                              "munmap length=0x80000", "close"}));
}

// Each failing step of the opening sequence releases what came before it.
TEST(DeviceOpen, FailingStepsLeaveNothingOpen) {
  struct Case {
    const char* fail;
    const char* display;
    Lines trace;
  };
  // What must be undone grows with each row: nothing after a failed open, only the descriptor
  // after a failed mmap, and both mapping and descriptor once a Device exists and its destructor
  // does the work.
  const Case cases[] = {
      {"open", "open TARN device: Input/output error (os error 5)", {"open -> injected error 5"}},
      {"mmap",
       "map configuration BAR: Input/output error (os error 5)",
       {"open", "mmap length=0x80000 offset=0x0 -> injected error 5", "close"}},
      {"IOCTL_ATTACH",
       "attach TARN: Input/output error (os error 5)",
       {"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH -> injected error 5", "munmap length=0x80000",
        "close"}},
      {"IOCTL_SET_ID",
       "set TARN ID: Input/output error (os error 5)",
       {"open", "mmap length=0x80000 offset=0x0", "IOCTL_ATTACH", "IOCTL_SET_ID -> injected error 5",
        "munmap length=0x80000", "close"}},
  };
  if (in_simulator()) {
    auto device = Device::open(device_path);
    ASSERT_FALSE(device);
    // The error text reaches the outer run only through this printed line; the outer run searches
    // for it with its newline, so a longer message would not match.
    std::cout << "DISPLAY " << device.error().display() << "\n";
    return;
  }
  for (const Case& c : cases) {
    auto run = run_in_simulator({{"TARN_SIM_FAIL", c.fail}});
    ASSERT_TRUE(run.passed()) << c.fail << "\n" << run.output;
    EXPECT_NE(run.output.find(std::string("DISPLAY ") + c.display + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.trace, c.trace) << c.fail;
  }
}

// A request that returns a positive value failed, whatever errno says; the
// error names the value, not a stale errno.
TEST(DeviceOpen, PositiveRequestResultIsAFailure) {
  if (in_simulator()) {
    // Plants a stale errno before the open; the error must still name the returned 1 and no
    // operating-system error.
    errno = EAGAIN;
    auto device = Device::open(device_path);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, DriverErrorKind::Io);
    EXPECT_EQ(device.error().operation, "set TARN ID");
    EXPECT_EQ(device.error().display(), "set TARN ID: unexpected return value 1");
    ASSERT_TRUE(device.error().cause);
    EXPECT_EQ(device.error().cause->text, "unexpected return value 1");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_FAIL", "IOCTL_SET_ID"}, {"TARN_SIM_FAIL_RETURN", "1"}});
  // Index 3 follows open, mmap and IOCTL_ATTACH. The final "close" shows that a positive result
  // releases the device just as an errno failure does.
  EXPECT_EQ(run.trace.at(3), "IOCTL_SET_ID -> injected return 1");
  EXPECT_EQ(run.trace.back(), "close");
}

TEST(DeviceRequests, UnknownRequestNumbersAreRejected) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // IOCTL_ATTACH with a wrong size field is a different request.
    auto wrong_size = device->ioctl_value(0xC010ED0A, 0, "attach TARN");
    ASSERT_FALSE(wrong_size);
    EXPECT_EQ(wrong_size.error().display(), "attach TARN: Inappropriate ioctl for device (os error 25)");
    // Value requests carry 0; the kernel driver refuses anything else.
    auto nonzero = device->ioctl_value(IOCTL_START_MONITORING, 1, "start monitoring");
    ASSERT_FALSE(nonzero);
    EXPECT_EQ(nonzero.error().os_error, EINVAL);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // The prefixes leave out the attach and set-ID lines that opening the device adds to the trace.
  EXPECT_EQ(tarn_driver_testing::lines_starting_with(run.trace, {"ioctl", "IOCTL_START"}),
            (Lines{"ioctl 0xc010ed0a -> rejected ENOTTY: unknown request",
                   "IOCTL_START_MONITORING value=0x1 -> rejected EINVAL: argument must be 0"}));
}

TEST(DeviceRegisters, OffsetsAreCheckedBeforeAnyAccess) {
  // check_offset is static and touches no device, so these bounds are checked in both roles.
  // 0x7FFFC is the last register: its 4 bytes end exactly at 0x80000, the size of the mapping.
  EXPECT_TRUE(Device::check_offset(0));
  EXPECT_TRUE(Device::check_offset(0x7FFFC));
  // 0x80000 is aligned but one register too far, 0x2002 is in range but unaligned, and 0x7FFFD
  // breaks both rules. 0xFFFFFFFC is aligned and close to the top of the 32-bit range.
  for (std::uint32_t offset : {0x80000u, 0x2002u, 0x7FFFDu, 0x1u, 0xFFFFFFFCu}) {
    auto checked = Device::check_offset(offset);
    ASSERT_FALSE(checked) << offset;
    EXPECT_EQ(checked.error().display(), "invalid device data: configuration offset 0x" + tarn_support::hex(offset));
  }
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    ASSERT_TRUE(device->write_config(0x7FFFC, 0xA5A5A5A5));
    EXPECT_EQ(device->read_config(0x7FFFC).value(), 0xA5A5A5A5u);
    EXPECT_EQ(device->read_config(0x80000).error().display(), "invalid device data: configuration offset 0x80000");
    EXPECT_EQ(device->write_config(0x2002, 1).error().display(), "invalid device data: configuration offset 0x2002");
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // The rejected accesses never reached the device.
  EXPECT_EQ(tarn_driver_testing::lines_starting_with(run.trace, {"write"}), (Lines{"write 0x7fffc = 0xa5a5a5a5"}));
}

TEST(ReadU32, LittleEndianAndBoundsChecked) {
  const std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(read_u32(bytes, 0).value(), 0x12345678u);
  // The four bytes from offset 1 are 56 34 12 FF, and the last of them becomes the highest byte.
  EXPECT_EQ(read_u32(bytes, 1).value(), 0xFF123456u);
  // Offset 2 leaves 3 bytes, 5 leaves none and 6 is past the end. With the last two, offset + 4
  // would wrap to 3 and 1 and look in range, which is why read_u32 compares the offset with the
  // size first and then subtracts.
  for (std::size_t offset : {std::size_t{2}, std::size_t{5}, std::size_t{6}, SIZE_MAX, SIZE_MAX - 2}) {
    auto read = read_u32(bytes, offset);
    ASSERT_FALSE(read) << offset;
    EXPECT_EQ(read.error().display(), "invalid device data: truncated data");
  }
  // Offset 0 of an empty span is not past the end, so it is the remaining length of 0 that fails
  // the check.
  EXPECT_FALSE(read_u32({}, 0));
}

}  // namespace
}  // namespace tarn_driver
