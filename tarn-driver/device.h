// Device: the open handle of one TARN device.
//
// A Device owns the descriptor of the device node and the shared mapping of
// the device's 512 KiB configuration space. It exists only attached: `open`
// either returns a device on which the attach and set-ID requests both
// succeeded or releases what it acquired and returns the error. Dropping it
// unmaps the configuration space and then closes the descriptor; host
// memory whose detach failed is unmapped after that, when the device can no
// longer reach it.
//
// Every operation takes the device by shared reference; the handle has no
// lock and is meant for one thread. The methods are defined by concern:
// device.cc (opening, requests, register access), initialize.cc (mailbox,
// initialisation, configuration replay), marks.cc (synchronisation marks and
// waits), buffers.cc (host buffer requests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_limits.h"
#include "driver_error.h"
#include "kernel_interface.h"
#include "tarn_package.h"

namespace tarn_driver {

template <class T = void>
using Result = std::expected<T, DriverError>;

class Device;

// Called by `Device::wait_mark_with` after every read that did not show the
// expected mark.
using MarkPoll = std::function<Result<>(const Device&)>;

class Device {
 public:
  // Opens the node at `path` read-write, maps its configuration space and
  // attaches the device (IOCTL_ATTACH, then IOCTL_SET_ID).
  static Result<Device> open(std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  int fd() const { return fd_; }
  std::uint8_t* config() const { return config_; }

  // --- Requests and registers (device.cc) ---------------------------------
  // Issues `request` with an integer argument; only a return of 0 succeeds.
  Result<> ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const;
  // Issues `request` with a pointer to a record the caller owns.
  Result<> ioctl_pointer(std::uint64_t request, void* value, std::string_view operation) const;
  // A multiple of 4 no greater than 0x7FFFC, or Invalid.
  static Result<> check_offset(std::uint32_t offset);
  // One volatile 32-bit load / store at `offset` of the configuration space.
  Result<std::uint32_t> read_config(std::uint32_t offset) const;
  Result<> write_config(std::uint32_t offset, std::uint32_t value) const;
  // `write_config` of each write in order; the first failure stops the list
  // and the writes before it stay made.
  Result<> write_config_list(std::span<const tarn_package::DeviceConfigWrite> writes) const;

  // --- Initialisation (initialize.cc) ---------------------------------------
  Result<MailboxMessage> mailbox(MailboxMessage request) const;
  // Stops monitoring, resets the ICU through the mailbox, restarts
  // monitoring, accumulates errors, notifies the reset and sets the
  // secondary ID.
  Result<> initialize() const;
  // Writes a captured configuration image back into the device, skipping
  // captured writes of the host synchronisation registers, then clears them.
  Result<> replay_configuration(std::span<const std::uint8_t> bytes) const;
  // Writes 0 into HSP_MARK and HSP_ACK, each checked by reading it back.
  Result<> clear_host_sync_marks() const;

  // --- Synchronisation marks (marks.cc) -------------------------------------
  Result<> write_sync_mark(std::uint32_t register_offset, std::uint32_t mark) const;
  Result<> set_mark(std::uint32_t mark) const;
  // Polls the low 16 bits of `register_offset` every 100 microseconds until
  // they equal `expected` or `timeout` has passed (read at least once).
  Result<> wait_mark(std::uint32_t register_offset, std::uint32_t expected, Duration timeout) const;
  Result<> wait_mark_with(std::uint32_t register_offset, std::uint32_t expected, Duration timeout,
                          const MarkPoll& poll) const;
  // Polls AUTOLOADER_CONTROL until its busy bit (0x100) reads 0.
  Result<> wait_autoloader(Duration timeout) const;

  // --- Host buffers (buffers.cc) --------------------------------------------
  Result<> attach_buffer(std::uint32_t index, std::uint8_t* address, std::size_t size) const;
  // A failure is not an error of the caller's operation: it is logged (WARN
  // "host buffer detach failed" with the buffer index and the error) and the
  // result says whether the buffer was detached. Memory whose detach failed
  // may still be used by the device: its owner hands it to
  // `keep_mapped_until_closed` instead of unmapping it.
  bool detach_buffer(std::uint32_t index) const;
  // The detach request alone: its result, nothing logged. For a detach
  // whose failure says nothing, such as a second detach of a buffer that
  // the caller has already detached.
  Result<> try_detach_buffer(std::uint32_t index) const;
  Result<> detach_all_buffers() const;
  // Takes over the mapping `address` .. `address` + `size`: it is unmapped
  // only when the device has been closed.
  void keep_mapped_until_closed(std::uint8_t* address, std::size_t size) const;

 private:
  Device(int fd, std::uint8_t* config) : fd_(fd), config_(config) {}
  void release();

  struct Mapping {
    std::uint8_t* address;
    std::size_t size;
  };

  int fd_ = -1;
  std::uint8_t* config_ = nullptr;
  // Host memory the device may still reach (its detach failed).
  mutable std::vector<Mapping> kept_mappings_;
};

// Blocks every blockable signal of the calling thread for the rest of the
// process, so that an interrupt or termination request stays pending while
// the device is in use. Nothing unblocks them again.
Result<> block_device_interrupt_signals();

// A mark fits the 16 bits of an HSP register, or Invalid "HSP mark out of
// range" (the first check of Device::write_sync_mark).
Result<> check_sync_mark(std::uint32_t mark);

// The little-endian u32 at `offset` of `bytes`, or Invalid "truncated data".
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace tarn_driver
