// Synchronisation marks and polling waits.
//
// The host writes a mark into HSP_MARK or HSP_ACK; the device takes it by
// clearing the register. Waits poll a register's low 16 bits every 100
// microseconds against a deadline taken once from the monotonic clock. The
// register is always read at least once, so a value already present is
// found even with a zero timeout.
#include <thread>

#include "device.h"
#include "tarn_support.h"

namespace tarn_driver {

namespace {

constexpr std::string_view log_target = "tarn_driver";
constexpr auto poll_interval = std::chrono::microseconds(100);

using Clock = std::chrono::steady_clock;

// now + timeout, saturating instead of overflowing for huge timeouts.
Clock::time_point deadline_after(Duration timeout) {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

std::string register_text(std::uint32_t reg) { return "0x" + tarn_support::hex(reg); }

}  // namespace

Result<> check_sync_mark(std::uint32_t mark) {
  if (mark > 0xFFFF) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  return {};
}

Result<> Device::write_sync_mark(std::uint32_t register_offset, std::uint32_t mark) const {
  if (auto ok = check_sync_mark(mark); !ok) return ok;
  if (register_offset != HSP_MARK && register_offset != HSP_ACK)
    return std::unexpected(DriverError::invalid(register_text(register_offset) +
                                                " is not an HSP synchronization control register"));
  if (auto ok = write_config(register_offset, mark); !ok) return ok;
  // Reading the register back pushes the write out to the device.
  if (auto read = read_config(register_offset); !read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<> Device::set_mark(std::uint32_t mark) const { return write_sync_mark(HSP_MARK, mark); }

Result<> Device::wait_mark(std::uint32_t register_offset, std::uint32_t expected, Duration timeout) const {
  static const MarkPoll nothing = [](const Device&) -> Result<> { return {}; };
  return wait_mark_with(register_offset, expected, timeout, nothing);
}

Result<> Device::wait_mark_with(std::uint32_t register_offset, std::uint32_t expected, Duration timeout,
                                const MarkPoll& poll) const {
  if (tarn_log::enabled(tarn_log::Level::Trace, log_target))
    tarn_log::emit(tarn_log::Level::Trace, log_target, "waiting for HSP mark",
                   {tarn_log::display("register", register_text(register_offset)),
                    tarn_log::display("expected", expected),
                    tarn_log::display("timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())});
  auto deadline = deadline_after(timeout);
  for (;;) {
    auto value = read_config(register_offset);
    if (!value) return std::unexpected(std::move(value.error()));
    std::uint32_t observed = *value & 0xFFFF;
    if (observed == expected) {
      if (tarn_log::enabled(tarn_log::Level::Trace, log_target))
        tarn_log::emit(tarn_log::Level::Trace, log_target, "observed HSP mark",
                       {tarn_log::display("register", register_text(register_offset)),
                        tarn_log::display("observed", observed)});
      return {};
    }
    if (poll) {
      if (auto ok = poll(*this); !ok) return ok;
    }
    if (Clock::now() >= deadline)
      return std::unexpected(DriverError::timeout("HSP register " + register_text(register_offset) + ": expected " +
                                                  std::to_string(expected) + ", observed " +
                                                  std::to_string(observed)));
    std::this_thread::sleep_for(poll_interval);
  }
}

Result<> Device::wait_autoloader(Duration timeout) const {
  auto deadline = deadline_after(timeout);
  for (;;) {
    auto value = read_config(AUTOLOADER_CONTROL);
    if (!value) return std::unexpected(std::move(value.error()));
    if ((*value & autoloader_busy_bit) == 0) return {};
    if (Clock::now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace tarn_driver
