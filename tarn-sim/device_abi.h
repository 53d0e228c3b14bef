// The TARN kernel driver's interface as the simulated device sees it.
//
// These numbers are derived here on their own from the Linux ioctl encoding
// (<linux/ioctl.h>) instead of being shared with the host driver, so that a
// wrong number on either side shows up as a rejected request in tests.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace tarn_sim {

constexpr unsigned ioctl_type = 0xED;

constexpr unsigned long IOCTL_ATTACH = _IOC(_IOC_READ | _IOC_WRITE, ioctl_type, 0x0A, 8);
constexpr unsigned long IOCTL_ATTACH_BUFFER = _IOC(_IOC_READ | _IOC_WRITE, ioctl_type, 0x0B, 8);
constexpr unsigned long IOCTL_DETACH_BUFFER = _IOC(_IOC_READ | _IOC_WRITE, ioctl_type, 0x0C, 8);
constexpr unsigned long IOCTL_SET_ID = _IOC(_IOC_READ | _IOC_WRITE, ioctl_type, 0x0E, 8);
constexpr unsigned long IOCTL_DETACH_ALL_BUFFERS = _IOC(_IOC_NONE, ioctl_type, 0x12, 0);
constexpr unsigned long IOCTL_MAILBOX = _IOC(_IOC_READ | _IOC_WRITE, ioctl_type, 0x1F, 8);
constexpr unsigned long IOCTL_STOP_MONITORING = _IOC(_IOC_NONE, ioctl_type, 0x22, 0);
constexpr unsigned long IOCTL_START_MONITORING = _IOC(_IOC_NONE, ioctl_type, 0x23, 0);
constexpr unsigned long IOCTL_ACCUMULATE_ERRORS = _IOC(_IOC_NONE, ioctl_type, 0x24, 0);
constexpr unsigned long IOCTL_NOTIFY_RESET = _IOC(_IOC_WRITE, ioctl_type, 0x2D, 4);
constexpr unsigned long IOCTL_SET_SECONDARY_ID = _IOC(_IOC_WRITE, ioctl_type, 0x2F, 8);

// Record sizes as the kernel driver copies them.
constexpr std::size_t attach_buffer_data_size = 16;  // u32 index, u32 size, u64 address
constexpr std::size_t mailbox_message_size = 20;     // five u32 words
constexpr std::size_t mailbox_argument_size = 16;    // u64 sent, u64 received

// The configuration window.
constexpr std::size_t window_size = 0x80000;

constexpr std::uint32_t CCSR = 0x2000;
constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
constexpr std::uint32_t AUTOLOADER_ZONE = 0x206C;
constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;
constexpr std::uint32_t HSP_MARK = 0x302C;
constexpr std::uint32_t HSP_ACK = 0x3030;
constexpr std::uint32_t HOST_BUFFER_SETUP = 0x3044;

constexpr std::uint32_t autoloader_busy_bit = 0x100;
constexpr std::uint32_t icu_reset_request = 0x4078020E;

}  // namespace tarn_sim
