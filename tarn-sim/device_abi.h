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

constexpr unsigned kType = 0xED;

constexpr unsigned long kAttach = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x0A, 8);
constexpr unsigned long kAttachBuffer = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x0B, 8);
constexpr unsigned long kDetachBuffer = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x0C, 8);
constexpr unsigned long kSetId = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x0E, 8);
constexpr unsigned long kDetachAllBuffers = _IOC(_IOC_NONE, kType, 0x12, 0);
constexpr unsigned long kMailbox = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x1F, 8);
constexpr unsigned long kStopMonitoring = _IOC(_IOC_NONE, kType, 0x22, 0);
constexpr unsigned long kStartMonitoring = _IOC(_IOC_NONE, kType, 0x23, 0);
constexpr unsigned long kAccumulateErrors = _IOC(_IOC_NONE, kType, 0x24, 0);
constexpr unsigned long kNotifyReset = _IOC(_IOC_WRITE, kType, 0x2D, 4);
constexpr unsigned long kSetSecondaryId = _IOC(_IOC_WRITE, kType, 0x2F, 8);

// Record sizes as the kernel driver copies them.
constexpr std::size_t kAttachBufferDataSize = 16;  // u32 index, u32 size, u64 address
constexpr std::size_t kMailboxMessageSize = 20;    // five u32 words
constexpr std::size_t kMailboxArgumentSize = 16;   // u64 sent, u64 received

// The configuration window.
constexpr std::size_t kWindowSize = 0x80000;

constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderZone = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
constexpr std::uint32_t kHspMark = 0x302C;
constexpr std::uint32_t kHspAck = 0x3030;
constexpr std::uint32_t kHostBufferSetup = 0x3044;

constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kIcuReset = 0x4078020E;

}  // namespace tarn_sim
