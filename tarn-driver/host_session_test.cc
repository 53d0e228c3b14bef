// Host-exchange sessions: arena layout, data movement, and the handshake
// against the simulated device (without a package it simply takes every
// acknowledgement).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "simulated_device_test.h"
#include "tarn_driver.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::device_path;
using tarn_driver_testing::in_simulator;
using tarn_driver_testing::lines_starting_with;
using tarn_driver_testing::run_in_simulator;
using tarn_package::HostCall;
using tarn_package::HostSlice;
using Lines = std::vector<std::string>;

// Arguments run page, offset in the page, offset in the caller's file, size. So slice(1, 8, 0, 16)
// covers bytes 8..24 of page 1 and maps them to file bytes 0..16.
HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset, std::uint64_t size) {
  return HostSlice{.page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
}

TEST(HostData, CopyPoisonAndCollect) {
  // Page 1 takes arena bytes 0..16 and page 2 takes 32..48. The 16 bytes between them belong to no
  // page, so an offset worked out without the map would land in the wrong place.
  HostPageMap pages = {{1, {0, 16}}, {2, {32, 16}}};
  std::vector<std::uint8_t> arena(48, 0);
  // Lengths come from the furthest slice end, not from the sum of sizes: input is 8 + 4 = 12
  // although only 8 bytes are mapped, and output is 6 + 2 = 8 although only 4 are.
  HostCall call{.name = "step", .inputs = {slice(1, 0, 0, 4), slice(1, 8, 8, 4)},
                .outputs = {slice(2, 0, 0, 2), slice(2, 4, 6, 2)}};
  EXPECT_EQ(host_call_input_length(call), 12u);
  EXPECT_EQ(host_call_output_length(call), 8u);
  std::vector<std::uint8_t> input = {1, 2, 3, 4, 9, 9, 9, 9, 5, 6, 7, 8};
  // One byte short and one byte long: the input length must match exactly, so spare bytes are
  // refused just like missing ones.
  for (std::size_t wrong : {11u, 13u}) {
    std::vector<std::uint8_t> bad(wrong, 0);
    auto copied = copy_input(arena, pages, call, bad);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "invalid device data: step expects 12 bytes");
  }
  ASSERT_TRUE(copy_input(arena, pages, call, input));
  // Bytes 4..8 of the input go nowhere.
  EXPECT_EQ(std::vector<std::uint8_t>(arena.begin(), arena.begin() + 12),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));
  // Poison goes to arena bytes 32..34 and 36..38, the two output slices in page 2. The second one
  // returns at output bytes 6..8, since its file offset differs from its page offset.
  ASSERT_TRUE(poison_output(arena, pages, call));
  auto output = copy_output(arena, pages, call);
  ASSERT_TRUE(output);
  // Poison in the slices, zeros in the gap between them.
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0xA5, 0xA5, 0, 0, 0, 0, 0xA5, 0xA5}));

  // Page 7 is not in the map. The input passed below is one byte long, as the call expects, so the
  // length check passes and the page lookup is what fails.
  HostCall missing{.name = "m", .inputs = {slice(7, 0, 0, 1)}, .outputs = {slice(7, 0, 0, 1)}};
  EXPECT_EQ(copy_input(arena, pages, missing, std::vector<std::uint8_t>(1)).error().display(),
            "invalid device data: missing input page");
  EXPECT_EQ(poison_output(arena, pages, missing).error().display(), "invalid device data: missing output page");
  EXPECT_EQ(copy_output(arena, pages, missing).error().display(), "invalid device data: missing output page");
}

// The attach order is left empty, so tests that need attached pages set their own. Input and
// output use bytes 0..4 and 8..12 of page 2 and do not overlap, so the call can be staged in one
// go. Five phases is also the least a streaming run with one batch each way needs: phase 0 copies
// in and phase 4 captures.
tarn_package::HostExchange protocol() {
  tarn_package::HostExchange exchange;
  exchange.pages = {{.index = 1, .size = 100}, {.index = 2, .size = 5000}};
  exchange.command_page = 1;
  exchange.calls.push_back({.name = "step", .command = 5, .phases = 5, .inputs = {slice(2, 0, 0, 4)},
                            .outputs = {slice(2, 8, 0, 4)}, .input_batch_ends = {1}, .output_batch_ends = {1}});
  return exchange;
}

TEST(HostSession, ArenaLayout) {
  TARN_RUN_BODY_IN_SIMULATOR();
  TARN_OPEN_SIMULATED_DEVICE(device);
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto session = HostSession::create(*device, protocol());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pages().at(1).offset, 0u);
  // Page 1 has only 100 bytes but page 2 still starts on the next host page boundary. The last
  // page gets no padding, so the arena ends at page + 5000.
  EXPECT_EQ(session->pages().at(2).offset, page);
  EXPECT_EQ(session->pages().at(2).size, 5000u);
  EXPECT_EQ(session->storage().size(), page + 5000);

  auto empty = HostSession::create(*device, tarn_package::HostExchange{});
  ASSERT_TRUE(empty);
  // A protocol without pages still gets a one-byte arena, so creating the session succeeds.
  EXPECT_EQ(empty->storage().size(), 1u);

  auto huge = protocol();
  // Added to the space the first two pages already take, this size passes the 64-bit limit. The
  // layout must report that, because a wrapped sum would give an arena far too small for its
  // pages.
  huge.pages.push_back({.index = 3, .size = UINT64_MAX - 10});
  EXPECT_EQ(HostSession::create(*device, huge).error().display(), "invalid device data: host page arena is too large");
}

TEST(HostSession, CallsNeedAttachedPages) {
  if (!in_simulator()) {
    TARN_ASSERT_PASSES_IN_SIMULATOR(run);
    // Nothing reached the device.
    EXPECT_EQ(run.trace.size(), 6u);
    return;
  }
  TARN_OPEN_SIMULATED_DEVICE(device);
  auto attached = protocol();
  // One page is due but start is not called, so the attached count is 0 against an expected 1 and
  // the call is refused.
  attached.attach_order = {2};
  auto session = HostSession::create(*device, attached);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->invoke("step", std::vector<std::uint8_t>(4)).error().display(),
            "invalid device data: host session not attached");
  // With an empty attach order the session counts as attached: an unknown
  // name fails, and nothing was written to the arena.
  auto unattached = HostSession::create(*device, protocol());
  ASSERT_TRUE(unattached);
  EXPECT_EQ(unattached->invoke("jump", {}).error().display(), "invalid device data: unknown host call jump");
  for (std::uint8_t byte : unattached->storage().bytes()) ASSERT_EQ(byte, 0);
}

TEST(HostSession, FailedAttachDetachesWhatWasAttached) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto exchange = protocol();
    // A page of size zero gets through create and fails only when it is attached. Placed last in
    // the order, it leaves two attached pages to undo.
    exchange.pages.push_back({.index = 3, .size = 0});
    exchange.attach_order = {2, 1, 3};
    auto session = HostSession::create(*device, exchange);
    ASSERT_TRUE(session);
    auto started = session->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "invalid device data: empty host buffer");
    // The list must be empty after the failure, or dropping the session would detach the same
    // pages again. The trace checked below shows one detach for each page.
    EXPECT_TRUE(session->attached_pages().empty());
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // Page 3 leaves no attach line, because the empty buffer is refused before a request is made.
  // Pages 2 and 1 are then detached in reverse order.
  EXPECT_EQ(lines_starting_with(run.trace, {"IOCTL_ATTACH_BUFFER", "IOCTL_DETACH"}),
            (Lines{"IOCTL_DETACH_ALL_BUFFERS", "IOCTL_ATTACH_BUFFER index=2 size=5000",
                   "IOCTL_ATTACH_BUFFER index=1 size=100", "IOCTL_DETACH_BUFFER index=1",
                   "IOCTL_DETACH_BUFFER index=2"}));
}

TEST(HostSession, StartAndDropDetachLastFirst) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto exchange = protocol();
    exchange.attach_order = {2, 1};
    tarn_driver_testing::LogCapture log;
    auto session = HostSession::create(*device, exchange);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    std::vector<std::uint8_t> input = {1, 2, 3, 4};
    auto output = session->invoke("step", input);
    ASSERT_TRUE(output) << output.error().display();
    // The device without a package writes nothing: the output is poison.
    EXPECT_EQ(*output, (std::vector<std::uint8_t>(4, 0xA5)));
    EXPECT_EQ(session->storage().bytes()[session->pages().at(2).offset], 1);
    // Two waits of the startup handshake and two per phase, each with the
    // default limit of 10 seconds.
    EXPECT_EQ(lines_starting_with(log.events(), {"TRACE waiting for HSP mark"}),
              Lines(2 + 2 * 5, "TRACE waiting for HSP mark register=0x3030 expected=0 timeout_ms=10000"));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run);
  // The host does not wait for the device to take the startup mark, so
  // when the device takes it is left out.
  EXPECT_EQ(lines_starting_with(run.trace, {"IOCTL", "write HOST", "write HSP", "take HSP_ACK"}),
            (Lines{"IOCTL_ATTACH", "IOCTL_SET_ID", "write HOST_BUFFER_SETUP = 0x800", "write HSP_MARK = 0x1",
                   "IOCTL_DETACH_ALL_BUFFERS", "write HOST_BUFFER_SETUP = 0x800",
                   "IOCTL_ATTACH_BUFFER index=2 size=5000", "write HOST_BUFFER_SETUP = 0x800",
                   "IOCTL_ATTACH_BUFFER index=1 size=100", "write HSP_ACK = 0x1", "take HSP_ACK 0x1",
                   // five phases of step
                   "write HSP_ACK = 0x1", "take HSP_ACK 0x1", "write HSP_ACK = 0x1", "take HSP_ACK 0x1",
                   "write HSP_ACK = 0x1", "take HSP_ACK 0x1", "write HSP_ACK = 0x1", "take HSP_ACK 0x1",
                   "write HSP_ACK = 0x1", "take HSP_ACK 0x1", "IOCTL_DETACH_BUFFER index=1",
                   "IOCTL_DETACH_BUFFER index=2"}));
}

// Whether `bytes` .. `bytes` + `size` is still mapped in this process.
bool mapped(const std::uint8_t* bytes, std::size_t size) {
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto start = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
  return msync(reinterpret_cast<void*>(start), reinterpret_cast<std::uintptr_t>(bytes) + size - start, MS_ASYNC) == 0;
}

// A page listed twice in the attach order is attached twice and detached
// twice, last first. The device refuses the second detach of a page it has
// already let go: that is not a fault, so nothing is logged and the arena
// is freed with the session. When the device fails every detach, each
// failure is a page still attached, and each is logged.
TEST(HostSession, PageListedTwiceInTheAttachOrder) {
  const bool detach_fails = std::getenv("TARN_SIM_FAIL") != nullptr;
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    auto exchange = protocol();
    exchange.attach_order = {2, 1, 2};
    tarn_driver_testing::LogCapture log;
    const std::uint8_t* arena = nullptr;
    std::size_t arena_size = 0;
    {
      auto session = HostSession::create(*device, exchange);
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->start());
      EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{2, 1, 2}));
      ASSERT_TRUE(session->invoke("step", std::vector<std::uint8_t>(4)));
      arena = session->storage().data();
      arena_size = session->storage().size();
    }
    Lines warnings;
    for (const auto& event : log.events())
      if (event.starts_with("WARN")) warnings.push_back(event);
    if (detach_fails) {
      const std::string failed = "WARN host buffer detach failed index=";
      const std::string error = " error=detach host buffer: Input/output error (os error 5)";
      EXPECT_EQ(warnings, (Lines{failed + "2" + error, failed + "1" + error, failed + "2" + error}));
      EXPECT_TRUE(mapped(arena, arena_size)) << "the device may still reach the arena";
    } else {
      EXPECT_EQ(warnings, Lines{});
      EXPECT_FALSE(mapped(arena, arena_size)) << "the arena was kept although every page was released";
    }
    return;
  }
  auto buffers = [](const Lines& trace) { return lines_starting_with(trace, {"IOCTL_ATTACH_BUFFER", "IOCTL_DETACH_BUFFER", "close"}); };
  TARN_ASSERT_PASSES_IN_SIMULATOR(released);
  EXPECT_EQ(buffers(released.trace),
            (Lines{"IOCTL_ATTACH_BUFFER index=2 size=5000", "IOCTL_ATTACH_BUFFER index=1 size=100",
                   "IOCTL_ATTACH_BUFFER index=2 size=5000 again", "IOCTL_DETACH_BUFFER index=2",
                   "IOCTL_DETACH_BUFFER index=1",
                   "IOCTL_DETACH_BUFFER index=2 -> rejected EINVAL: unknown buffer number", "close"}));

  TARN_ASSERT_PASSES_IN_SIMULATOR(failing, {{"TARN_SIM_FAIL", "IOCTL_DETACH_BUFFER"}});
  EXPECT_EQ(buffers(failing.trace),
            (Lines{"IOCTL_ATTACH_BUFFER index=2 size=5000", "IOCTL_ATTACH_BUFFER index=1 size=100",
                   "IOCTL_ATTACH_BUFFER index=2 size=5000 again", "IOCTL_DETACH_BUFFER index=2 -> injected error 5",
                   "IOCTL_DETACH_BUFFER index=1 -> injected error 5", "IOCTL_DETACH_BUFFER index=2 -> injected error 5",
                   "close with buffers still attached: [1, 2]"}));
}

// The second wait of a phase names the call and the phase.
TEST(HostSession, PhaseTimeout) {
  if (in_simulator()) {
    TARN_OPEN_SIMULATED_DEVICE(device);
    tarn_driver_testing::LogCapture log;
    auto session = HostSession::create(*device, protocol(), {.mark_wait = std::chrono::milliseconds(250)});
    ASSERT_TRUE(session);
    auto output = session->invoke("step", std::vector<std::uint8_t>(4));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(output.error().display(),
              "device timeout: host call step phase 2/5: device timeout: HSP register 0x3030: expected 0, observed 1");
    // Every wait used the session's limit.
    EXPECT_EQ(lines_starting_with(log.events(), {"TRACE waiting for HSP mark"}),
              Lines(2 * 3, "TRACE waiting for HSP mark register=0x3030 expected=0 timeout_ms=250"));
    return;
  }
  TARN_ASSERT_PASSES_IN_SIMULATOR(run, {{"TARN_SIM_TAKE_MARKS", "2"}});
}

}  // namespace
}  // namespace tarn_driver
