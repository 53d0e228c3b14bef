// Bringing an opened device into a known state: the ICU mailbox, the
// initialisation sequence, and the replay of a captured configuration image.
//
// The image itself is read by configuration_image.cc (captured writes of
// the host synchronisation registers left out); the replay applies its
// writes and ends by clearing both host synchronisation registers.
#include <string>

#include "configuration_image.h"
#include "device.h"
#include "tarn_support.h"

namespace tarn_driver {

namespace {
constexpr std::string_view log_target = "tarn_driver";
}  // namespace

Result<MailboxMessage> Device::mailbox(MailboxMessage request) const {
  MailboxMessage response;
  MailboxArgument argument;
  argument.sent = reinterpret_cast<std::uintptr_t>(&request);
  argument.received = reinterpret_cast<std::uintptr_t>(&response);
  if (auto ok = ioctl_pointer(IOCTL_MAILBOX, &argument, "ICU mailbox transaction"); !ok)
    return std::unexpected(std::move(ok.error()));
  return response;
}

Result<> Device::initialize() const {
  tarn_log::emit(tarn_log::Level::Info, log_target, "initializing TARN device");
  if (auto ok = ioctl_value(IOCTL_STOP_MONITORING, 0, "stop monitoring"); !ok) return ok;

  MailboxMessage reset;
  reset.words[0] = icu_reset_request;
  auto response = mailbox(reset);
  if (!response) return std::unexpected(std::move(response.error()));
  if ((response->words[0] >> 16) != (icu_reset_request >> 16))
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));

  if (auto ok = ioctl_value(IOCTL_START_MONITORING, 0, "start monitoring"); !ok) return ok;
  if (auto ok = ioctl_value(IOCTL_ACCUMULATE_ERRORS, 0, "accumulate errors"); !ok) return ok;
  if (auto ok = ioctl_value(IOCTL_NOTIFY_RESET, 0, "notify reset"); !ok) return ok;
  std::uint32_t secondary_id = 0;
  if (auto ok = ioctl_pointer(IOCTL_SET_SECONDARY_ID, &secondary_id, "set secondary TARN ID"); !ok) return ok;

  tarn_log::emit(tarn_log::Level::Info, log_target, "TARN device initialized");
  return {};
}

Result<> Device::replay_configuration(std::span<const std::uint8_t> bytes) const {
  auto count = configuration_image_count(bytes);
  if (!count) return std::unexpected(std::move(count.error()));
  // Logged before the image's length is checked.
  tarn_log::emit(tarn_log::Level::Info, log_target, "replaying device configuration",
                 {tarn_log::display("register_writes", *count)});
  auto image = read_configuration_image(bytes);
  if (!image) return std::unexpected(std::move(image.error()));
  if (auto ok = write_config_list(image->writes); !ok) return ok;
  if (auto ok = clear_host_sync_marks(); !ok) return ok;
  tarn_log::emit(tarn_log::Level::Debug, log_target, "discarded captured HSP protocol writes",
                 {tarn_log::display("skipped_host_sync_writes", image->skipped_host_sync_writes)});
  return {};
}

Result<> Device::clear_host_sync_marks() const {
  for (std::uint32_t reg : {HSP_MARK, HSP_ACK}) {
    if (auto ok = write_config(reg, 0); !ok) return ok;
    auto value = read_config(reg);
    if (!value) return std::unexpected(std::move(value.error()));
    std::uint32_t observed = *value & 0xFFFF;
    if (observed != 0)
      return std::unexpected(DriverError::invalid("HSP register 0x" + tarn_support::hex(reg) +
                                                  " did not clear: observed " + std::to_string(observed)));
  }
  return {};
}

}  // namespace tarn_driver
