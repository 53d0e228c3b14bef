// Host buffers, attachments and the exchange-buffer guard, against the
// simulated device.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::between_open_and_release;
using tarn_driver_testing::device_path;
using tarn_driver_testing::in_simulator;
using tarn_driver_testing::lines_starting_with;
using tarn_driver_testing::run_in_simulator;
using Lines = std::vector<std::string>;

TEST(HostBuffer, SizesZeroAndOne) {
  auto empty = HostBuffer::create(0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "allocate pinned host buffer: Invalid argument (os error 22)");

  auto one = HostBuffer::create(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->bytes()[0], 0);
  // The marker byte read back through the new owner shows that the same memory moved, not a fresh
  // zeroed mapping.
  one->bytes_mut()[0] = 7;
  // Moving keeps the one mapping; the moved-from buffer owns nothing.
  HostBuffer moved = std::move(*one);
  EXPECT_EQ(moved.bytes()[0], 7);
  EXPECT_EQ(one->size(), 0u);
  EXPECT_EQ(one->data(), nullptr);
}

TEST(HostBuffer, LargerBufferIsZeroFilled) {
  // 12293 bytes, five past three 4096-byte pages, so the check also covers a partly used last
  // page.
  auto buffer = HostBuffer::create(3 * 4096 + 5);
  ASSERT_TRUE(buffer);
  for (std::uint8_t byte : buffer->bytes()) ASSERT_EQ(byte, 0);
}

TEST(Attach, SizesAreCheckedBeforeTheRequest) {
  // The test has two halves. Where in_simulator() holds, it drives the device and returns;
  // otherwise the macro further down supplies run, whose trace shows which requests reached the
  // kernel driver. The other device tests here follow the same pattern.
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto buffer = HostBuffer::create(16);
    ASSERT_TRUE(buffer);
    // One more than the largest 32-bit size. The buffer holds just 16 bytes, which does not matter
    // because the check returns before any request is made.
    auto too_large = device->attach_buffer(1, buffer->data(), 0x100000000);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().display(), "invalid device data: host buffer too large");
    auto empty = device->attach_buffer(1, buffer->data(), 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "invalid device data: empty host buffer");
    // Sizes that pass go to the kernel driver, which refuses memory that
    // is not all there: here the second page of the range is unmapped.
    void* mapping = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* pages = static_cast<std::uint8_t*>(mapping);
    ASSERT_EQ(munmap(pages + 4096, 4096), 0);
    auto partly = device->attach_buffer(1, pages, 2 * 4096);
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error().display(), "attach host buffer: Bad address (os error 14)");
    // The mapped page alone is accepted under the same index, so the refusal came from the missing
    // page and did not use up the number.
    EXPECT_TRUE(device->attach_buffer(1, pages, 4096));
    // attach_buffer leaves no owner behind, so the test detaches by hand, and does so before
    // unmapping the page.
    device->detach_buffer(1);
    munmap(pages, 4096);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Five calls were made but three lines are expected: the two sizes refused by attach_buffer
  // never became requests.
  EXPECT_EQ(between_open_and_release(run.trace),
            (Lines{"IOCTL_ATTACH_BUFFER index=1 size=8192 -> rejected EFAULT: memory not mapped",
                   "IOCTL_ATTACH_BUFFER index=1 size=4096", "IOCTL_DETACH_BUFFER index=1"}));
}

TEST(Attach, AttachmentsDetachWhenDropped) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto buffer = HostBuffer::create(8192);
    ASSERT_TRUE(buffer);
    {
      // The locals of this block are destroyed in reverse: moved sends the detach for 3, then
      // second for 4, and first, which lost its device pointer, sends none. The buffer is declared
      // outside, so it outlives them.
      auto first = BufferAttachment::create(*device, 3, buffer->data(), 4096);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->index(), 3u);
      auto second = BufferAttachment::create(*device, 4, buffer->data() + 4096, 4096);
      ASSERT_TRUE(second);
      // The same number twice is refused by the kernel driver.
      auto again = BufferAttachment::create(*device, 3, buffer->data(), 1);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().display(), "attach host buffer: Device or resource busy (os error 16)");
      // A moved attachment detaches once, from its new owner.
      BufferAttachment moved = std::move(*first);
    }
    // Detaching an unknown number is refused, and the refusal is ignored.
    device->detach_buffer(9);
    // Attached without a BufferAttachment, so detach_all_buffers is what removes it; no separate
    // detach for 5 appears in the trace.
    ASSERT_TRUE(device->attach_buffer(5, buffer->data(), 1));
    ASSERT_TRUE(device->detach_all_buffers());
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Released in reverse order of acquisition; nothing left at close.
  EXPECT_EQ(between_open_and_release(run.trace), (Lines{
                                   "IOCTL_ATTACH_BUFFER index=3 size=4096",
                                   "IOCTL_ATTACH_BUFFER index=4 size=4096",
                                   "IOCTL_ATTACH_BUFFER index=3 size=1 -> rejected EBUSY: buffer number in use",
                                   "IOCTL_DETACH_BUFFER index=3",
                                   "IOCTL_DETACH_BUFFER index=4",
                                   "IOCTL_DETACH_BUFFER index=9 -> rejected EINVAL: unknown buffer number",
                                   "IOCTL_ATTACH_BUFFER index=5 size=1",
                                   "IOCTL_DETACH_ALL_BUFFERS",
                               }));
  EXPECT_EQ(run.trace.back(), "close");
}

TEST(Attach, FailingRequests) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto buffer = HostBuffer::create(64);
    ASSERT_TRUE(buffer);
    auto attached = BufferAttachment::create(*device, 0, buffer->data(), 64);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().display(), "attach host buffer: Input/output error (os error 5)");
    auto detached = device->detach_all_buffers();
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().display(), "detach all host buffers: Input/output error (os error 5)");
    return;
  }
  // The two named requests are made to fail, which gives the EIO errors expected above.
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_FAIL", "IOCTL_ATTACH_BUFFER,IOCTL_DETACH_ALL_BUFFERS"}});
  // A failed attachment has nothing to detach.
  EXPECT_EQ(lines_starting_with(run.trace, {"IOCTL_DETACH_BUFFER"}), Lines{});
}

TEST(ExchangeBuffers, AddressesAndControlWords) {
  // Two runs of eight, each 0x400 apart: the first ends at 0x5404 + 7 * 0x400 = 0x7004, and
  // instance 8 starts again at 0x1B804.
  const std::uint32_t addresses[16] = {0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,  0x6C04,  0x7004,
                                       0x1B804, 0x1BC04, 0x1C004, 0x1C404, 0x1C804, 0x1CC04, 0x1D004, 0x1D404};
  for (std::size_t instance = 0; instance < 16; ++instance) EXPECT_EQ(exchange_buffer::address(instance), addresses[instance]);
  EXPECT_EQ(exchange_buffer::control(0), 0x2u);
  // The id 1 lands at bits 3, 9, 15 and 21: 0x8 + 0x200 + 0x8000 + 0x200000, plus the fixed 0x2.
  EXPECT_EQ(exchange_buffer::control(1), 0x20820Au);
  EXPECT_EQ(exchange_buffer::control(63), 0x7FFFFFAu);
  // Only the low six bits of the request id count.
  EXPECT_EQ(exchange_buffer::control(64), exchange_buffer::control(0));
  EXPECT_EQ(exchange_buffer::control(0xFFFFFFFF), exchange_buffer::control(63));
}

TEST(ExchangeBuffers, GuardParksAndRestores) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    // Starting from all ones makes the cleared bits visible: without bits 1 and 10 (0x402) it
    // reads 0xFFFFFBFD.
    ASSERT_TRUE(device->write_config(CCSR, 0xFFFFFFFF));
    auto reg = [&](std::uint32_t offset) { return device->read_config(offset).value(); };
    {
      auto guard = ExchangeBufferGuard::create(*device);
      ASSERT_TRUE(guard);
      EXPECT_EQ(guard->saved_ccsr(), 0xFFFFFFFFu);
      EXPECT_EQ(reg(CCSR), 0xFFFFFBFDu);
      for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(reg(exchange_buffer::address(i)), 0x7FFFFFAu) << i;

      ASSERT_TRUE(guard->restore_primary());
      EXPECT_EQ(reg(exchange_buffer::address(0)), 0x2u);
      EXPECT_EQ(reg(exchange_buffer::address(7)), 0x2u);
      // Instance 12 is outside the first eight, so it stays parked, and CCSR keeps its two bits
      // cleared.
      EXPECT_EQ(reg(exchange_buffer::address(12)), 0x7FFFFFAu);
      EXPECT_EQ(reg(CCSR), 0xFFFFFBFDu);

      ASSERT_TRUE(guard->restore_all());
      EXPECT_EQ(reg(exchange_buffer::address(12)), 0x20820Au);
      EXPECT_EQ(reg(exchange_buffer::address(3)), 0x2u);
      EXPECT_EQ(reg(CCSR), 0xFFFFFFFFu);
      // Something else changes the registers; dropping the guard restores
      // them again.
      ASSERT_TRUE(device->write_config(exchange_buffer::address(12), 0));
      ASSERT_TRUE(device->write_config(CCSR, 0));
    }
    EXPECT_EQ(reg(exchange_buffer::address(12)), 0x20820Au);
    EXPECT_EQ(reg(CCSR), 0xFFFFFFFFu);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  auto writes = lines_starting_with(run.trace, {"write"});
  // One setup write of CCSR, 17 for parking (sixteen instances and CCSR), 8 for restore_primary,
  // 17 for restore_all, the 2 deliberate changes, and 17 on drop: 62 in all.
  ASSERT_EQ(writes.size(), 1u + 17 + 8 + 17 + 2 + 17);
  // Parking: every instance in order, then CCSR with bits 1 and 10 cleared.
  EXPECT_EQ(writes[1], "write XB0 = 0x7fffffa");
  EXPECT_EQ(writes[16], "write XB15 = 0x7fffffa");
  EXPECT_EQ(writes[17], "write CCSR = 0xfffffbfd");
  // restore_primary touches instances 0 to 7 only.
  EXPECT_EQ(writes[18], "write XB0 = 0x2");
  EXPECT_EQ(writes[25], "write XB7 = 0x2");
  // restore_all: all sixteen, then CCSR; and the same again on drop.
  EXPECT_EQ(writes[34], "write XB8 = 0x20820a");
  // restore_all starts at index 26, after 1 + 17 + 8 writes, so XB8 is at 34 and CCSR at 42.
  EXPECT_EQ(writes[42], "write CCSR = 0xffffffff");
  EXPECT_EQ(writes.back(), "write CCSR = 0xffffffff");
  EXPECT_EQ(writes[writes.size() - 2], "write XB15 = 0x20820a");
}

TEST(ExchangeBuffers, MovedGuardRestoresOnce) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto guard = ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard);
    // On return, moved is destroyed first and restores the registers; guard then has a null device
    // and does nothing. The device, opened earliest, outlives both.
    ExchangeBufferGuard moved = std::move(*guard);
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // One write parks CCSR and one restores it; a restore by the moved-from guard would make three.
  EXPECT_EQ(lines_starting_with(run.trace, {"write CCSR"}).size(), 2u);
}

}  // namespace
}  // namespace tarn_driver
