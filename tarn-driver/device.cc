// Opening and releasing the device, raw requests, and register access.
//
// Register accesses are single volatile 32-bit loads and stores on the
// mapping, without caching, retries or barriers: each one reaches the device
// exactly once, in program order. Callers that need ordering against host
// memory place their own fences.
#include "device.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "tarn_support.h"

namespace tarn_driver {

namespace {
constexpr std::string_view log_target = "tarn_driver";
}

Result<Device> Device::open(std::string_view path) {
  tarn_log::emit(tarn_log::Level::Info, log_target, "opening TARN device",
                 {tarn_log::display("path", std::string(path))});
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  std::string c_path(path);

  int fd = ::open(c_path.c_str(), open_flags);
  if (fd < 0) return std::unexpected(io_error("open TARN device"));

  void* mapping = ::mmap(nullptr, config_space_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    int saved = errno;
    ::close(fd);
    return std::unexpected(DriverError::io("map configuration BAR", saved));
  }
  // From here on the Device owns both; an early return unmaps and closes.
  Device device(fd, static_cast<std::uint8_t*>(mapping));
  if (auto attached = device.ioctl_value(IOCTL_ATTACH, 0, "attach TARN"); !attached)
    return std::unexpected(std::move(attached.error()));
  if (auto identified = device.ioctl_value(IOCTL_SET_ID, 0, "set TARN ID"); !identified)
    return std::unexpected(std::move(identified.error()));

  tarn_log::emit(tarn_log::Level::Info, log_target, "TARN device attached",
                 {tarn_log::display("path", std::string(path))});
  return device;
}

Device::Device(Device&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)),
      kept_mappings_(std::exchange(other.kept_mappings_, {})) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
    kept_mappings_ = std::exchange(other.kept_mappings_, {});
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() {
  // Reverse order of acquisition: the mapping, then the descriptor; then the
  // host memory the device could still reach until it was closed.
  if (config_) ::munmap(config_, config_space_size);
  if (fd_ >= 0) ::close(fd_);
  for (const Mapping& mapping : kept_mappings_) ::munmap(mapping.address, mapping.size);
  config_ = nullptr;
  fd_ = -1;
  kept_mappings_.clear();
}

void Device::keep_mapped_until_closed(std::uint8_t* address, std::size_t size) const {
  kept_mappings_.push_back({address, size});
}

namespace {

// Only 0 succeeds. -1 carries errno; a positive result set no errno, so it
// is reported as the value it is rather than as whatever errno last held.
Result<> request_result(int result, std::string_view operation) {
  if (result == 0) return {};
  if (result > 0) return std::unexpected(DriverError::unexpected_return(std::string(operation), result));
  return std::unexpected(io_error(std::string(operation)));
}

}  // namespace

Result<> Device::ioctl_value(std::uint64_t request, std::uint64_t value, std::string_view operation) const {
  return request_result(::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(value)),
                        operation);
}

Result<> Device::ioctl_pointer(std::uint64_t request, void* value, std::string_view operation) const {
  return request_result(::ioctl(fd_, static_cast<unsigned long>(request), value), operation);
}

Result<> Device::check_offset(std::uint32_t offset) {
  if ((offset & 3) != 0 || offset > last_config_offset)
    return std::unexpected(DriverError::invalid("configuration offset 0x" + tarn_support::hex(offset)));
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto ok = check_offset(offset); !ok) return std::unexpected(std::move(ok.error()));
  return *reinterpret_cast<const volatile std::uint32_t*>(config_ + offset);
}

Result<> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto ok = check_offset(offset); !ok) return std::unexpected(std::move(ok.error()));
  *reinterpret_cast<volatile std::uint32_t*>(config_ + offset) = value;
  return {};
}

Result<> Device::write_config_list(std::span<const tarn_package::DeviceConfigWrite> writes) const {
  for (const auto& write : writes)
    if (auto ok = write_config(write.offset, write.value); !ok) return ok;
  return {};
}

Result<> block_device_interrupt_signals() {
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigfillset(&set) != 0) return std::unexpected(io_error("block device interrupt signals"));
  // pthread_sigmask returns the error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return std::unexpected(DriverError::io("block device interrupt signals", rc));
  return {};
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::unexpected(DriverError::invalid("truncated data"));
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace tarn_driver
