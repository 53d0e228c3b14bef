// Host buffers, their attachment requests, and the exchange-buffer guard.
#include "buffers.h"

#include <sys/mman.h>

#include "tarn_support.h"

#include <cstring>
#include <limits>
#include <utility>

namespace tarn_driver {

// --- HostBuffer ---------------------------------------------------------------

Result<HostBuffer> HostBuffer::create(std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  // Fresh anonymous memory reads as zero already: filling it would only
  // touch every page a second time.
  return HostBuffer(static_cast<std::uint8_t*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without this test a self-move would unmap the buffer's own memory and leave it empty.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::keep_mapped_until_closed(const Device& device) {
  // The device takes over both address and size; an empty buffer has nothing to give. Clearing the
  // members afterwards stops release() from unmapping memory the device can still reach.
  if (data_) device.keep_mapped_until_closed(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void HostBuffer::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// --- Buffer requests ------------------------------------------------------------

Result<> Device::attach_buffer(std::uint32_t index, std::uint8_t* address, std::size_t size) const {
  // The request carries the size in 32 bits. Without this check, 0x100000000 would be cut to 0 by
  // the cast below, while 0xFFFFFFFF still fits.
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(DriverError::invalid("host buffer too large"));
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<std::uint32_t>(size);
  data.address = reinterpret_cast<std::uintptr_t>(address);
  return ioctl_pointer(IOCTL_ATTACH_BUFFER, &data, "attach host buffer");
}

Result<> Device::try_detach_buffer(std::uint32_t index) const {
  return ioctl_value(IOCTL_DETACH_BUFFER, index, "detach host buffer");
}

bool Device::detach_buffer(std::uint32_t index) const {
  auto detached = try_detach_buffer(index);
  if (!detached)
    tarn_log::emit(tarn_log::Level::Warn, "tarn_driver", "host buffer detach failed",
                   {tarn_log::display("index", index), tarn_log::display("error", detached.error().display())});
  return detached.has_value();
}

// Existing BufferAttachment objects are not told, so each still sends its own detach when dropped.
Result<> Device::detach_all_buffers() const {
  return ioctl_value(IOCTL_DETACH_ALL_BUFFERS, 0, "detach all host buffers");
}

// --- BufferAttachment -----------------------------------------------------------

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index, std::uint8_t* address,
                                                  std::size_t size) {
  if (auto ok = device.attach_buffer(index, address, size); !ok) return std::unexpected(std::move(ok.error()));
  // With no HostBuffer recorded, a failed detach is only logged and the memory stays with the
  // caller.
  return BufferAttachment(device, index, nullptr);
}

Result<BufferAttachment> BufferAttachment::create(const Device& device, std::uint32_t index, HostBuffer& buffer) {
  if (auto ok = device.attach_buffer(index, buffer.data(), buffer.size()); !ok)
    return std::unexpected(std::move(ok.error()));
  // Keeps a pointer to the HostBuffer object itself, so it must not be moved while attached: a
  // failed detach would then find the emptied source and hand nothing to the device.
  return BufferAttachment(device, index, &buffer);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      index_(other.index_),
      buffer_(std::exchange(other.buffer_, nullptr)) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    detach();
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

BufferAttachment::~BufferAttachment() { detach(); }

void BufferAttachment::detach() {
  if (!device_) return;
  // The kernel driver is asked first, while the memory is still mapped. Only if it refuses does
  // the mapping move to the device; otherwise the HostBuffer keeps it and unmaps it itself.
  if (!device_->detach_buffer(index_) && buffer_) buffer_->keep_mapped_until_closed(*device_);
  device_ = nullptr;
  buffer_ = nullptr;
}

// --- ExchangeBufferGuard ----------------------------------------------------------

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  auto ccsr = device.read_config(CCSR);
  if (!ccsr) return std::unexpected(std::move(ccsr.error()));
  std::array<std::uint32_t, exchange_buffer::instance_count> operational{};
  for (std::size_t instance = 0; instance < exchange_buffer::instance_count; ++instance) {
    operational[instance] = exchange_buffer::control(static_cast<std::uint32_t>(instance / 8));
    std::uint32_t parked = exchange_buffer::control(exchange_buffer::park_request_id);
    if (auto ok = device.write_config(exchange_buffer::address(instance), parked); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = device.write_config(CCSR, *ccsr & ~ccsr_park_mask); !ok) return std::unexpected(std::move(ok.error()));
  if (auto read = device.read_config(CCSR); !read) return std::unexpected(std::move(read.error()));

  ExchangeBufferGuard guard(device);
  guard.operational_ = operational;
  guard.saved_ccsr_ = *ccsr;
  return guard;
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_) {
    auto ignored = restore_all();
    (void)ignored;
  }
}

// Must not be called on a moved-from guard, since device_ is used unchecked. The first failed
// write ends the loop.
Result<> ExchangeBufferGuard::restore_primary() const {
  for (std::size_t instance = 0; instance < 8; ++instance)
    if (auto ok = device_->write_config(exchange_buffer::address(instance), operational_[instance]); !ok) return ok;
  return {};
}

Result<> ExchangeBufferGuard::restore_all() const {
  for (std::size_t instance = 0; instance < exchange_buffer::instance_count; ++instance)
    if (auto ok = device_->write_config(exchange_buffer::address(instance), operational_[instance]); !ok) return ok;
  if (auto ok = device_->write_config(CCSR, saved_ccsr_); !ok) return ok;
  if (auto read = device_->read_config(CCSR); !read) return std::unexpected(std::move(read.error()));
  return {};
}

}  // namespace tarn_driver
