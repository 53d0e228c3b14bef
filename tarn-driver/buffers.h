// Host memory the device may use, and the exchange-buffer registers.
//
// HostBuffer is a zero-filled anonymous mapping, faulted in when it is
// created so the device never waits on a page fault. BufferAttachment tells
// the kernel driver about a buffer and detaches it when dropped; it does not
// own the memory, so its owner keeps the buffer alive for longer. A detach
// that fails leaves the device able to use the memory: such memory is given
// to the Device, which unmaps it only after closing. The
// ExchangeBufferGuard parks the sixteen exchange-buffer control registers
// (and clears two bits of CCSR, the chip control and status register)
// while an application is loaded, and restores
// them all when dropped.
//
// Attachments and guards borrow the Device and must not outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device.h"

namespace tarn_driver {

class HostBuffer {
 public:
  // Maps `size` bytes (exactly, no rounding); size 0 fails like any mapping
  // failure, with Io "allocate pinned host buffer".
  static Result<HostBuffer> create(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }

  // Gives the mapping to `device`, which unmaps it once it is closed; the
  // buffer is empty afterwards. For memory whose detach failed.
  void keep_mapped_until_closed(const Device& device);

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class BufferAttachment {
 public:
  // Attaches `address` .. `address` + `size` as buffer `index`.
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index, std::uint8_t* address,
                                         std::size_t size);
  // Attaches all of `buffer`, which must outlive the attachment; if the
  // detach fails, the buffer's mapping goes to the device (kept until it is
  // closed) instead of being unmapped by the buffer.
  static Result<BufferAttachment> create(const Device& device, std::uint32_t index, HostBuffer& buffer);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  // Detaches the buffer; a failed detach is logged by the device.
  ~BufferAttachment();

  const Device& device() const { return *device_; }
  std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index, HostBuffer* buffer)
      : device_(&device), index_(index), buffer_(buffer) {}
  void detach();

  const Device* device_ = nullptr;  // null once moved from or detached
  std::uint32_t index_ = 0;
  HostBuffer* buffer_ = nullptr;  // the attached buffer, when the attachment knows it
};

namespace exchange_buffer {

constexpr std::size_t instance_count = 16;
constexpr std::uint32_t park_request_id = 63;

// Configuration offset of exchange-buffer instance `instance` (0 to 15).
constexpr std::uint32_t address(std::size_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * static_cast<std::uint32_t>(instance)
                      : 0x1B804 + 0x400 * static_cast<std::uint32_t>(instance - 8);
}

// Bit 1 set, and the low 6 bits of `request_id` in the four 6-bit fields at
// bits 3, 9, 15 and 21.
constexpr std::uint32_t control(std::uint32_t request_id) {
  std::uint32_t id = request_id & 0x3F;
  return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

static_assert(address(7) == 0x7004 && address(8) == 0x1B804 && address(15) == 0x1D404);
static_assert(control(0) == 0x2 && control(1) == 0x20820A && control(63) == 0x7FFFFFA);

}  // namespace exchange_buffer

class ExchangeBufferGuard {
 public:
  // Saves CCSR, parks all sixteen instances (control word of request id 63)
  // and writes CCSR with bits 1 and 10 cleared. If a step fails, what was
  // parked stays parked.
  static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Runs restore_all and ignores its result (again if it already ran).
  ~ExchangeBufferGuard();

  // Instances 0 to 7 get their operational value back.
  Result<> restore_primary() const;
  // All sixteen instances get their operational value back, then CCSR.
  Result<> restore_all() const;

  const std::array<std::uint32_t, exchange_buffer::instance_count>& operational() const { return operational_; }
  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  explicit ExchangeBufferGuard(const Device& device) : device_(&device) {}

  const Device* device_ = nullptr;  // null once moved from
  std::array<std::uint32_t, exchange_buffer::instance_count> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace tarn_driver
