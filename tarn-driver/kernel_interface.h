// What the driver relies on from the TARN kernel driver: request numbers,
// argument records and the configuration registers it touches.
//
// Request numbers follow the Linux ioctl encoding (direction in bits 31-30,
// size field in bits 29-16, type 0xED in bits 15-8, number in bits 7-0). The
// size field is part of the number the kernel driver matches on and is used
// as listed, whatever the argument's real size; the static_asserts below tie
// each literal to its encoding so a typo cannot slip through.
//
// Argument records are read and written by the kernel driver with fixed
// layouts (little-endian, no hidden padding); their sizes and offsets are
// pinned here as well.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn_driver {

// --- Request numbers --------------------------------------------------------

constexpr std::uint64_t ioctl_encode(std::uint64_t direction, std::uint64_t size, std::uint64_t number) {
  return (direction << 30) | (size << 16) | (0xEDu << 8) | number;
}
constexpr std::uint64_t direction_none = 0, direction_write = 1, direction_read_write = 3;

constexpr std::uint64_t IOCTL_ATTACH = 0xC008ED0A;
constexpr std::uint64_t IOCTL_ATTACH_BUFFER = 0xC008ED0B;
constexpr std::uint64_t IOCTL_DETACH_BUFFER = 0xC008ED0C;
constexpr std::uint64_t IOCTL_SET_ID = 0xC008ED0E;
constexpr std::uint64_t IOCTL_DETACH_ALL_BUFFERS = 0x0000ED12;
constexpr std::uint64_t IOCTL_MAILBOX = 0xC008ED1F;
constexpr std::uint64_t IOCTL_STOP_MONITORING = 0x0000ED22;
constexpr std::uint64_t IOCTL_START_MONITORING = 0x0000ED23;
constexpr std::uint64_t IOCTL_ACCUMULATE_ERRORS = 0x0000ED24;
constexpr std::uint64_t IOCTL_NOTIFY_RESET = 0x4004ED2D;
constexpr std::uint64_t IOCTL_SET_SECONDARY_ID = 0x4008ED2F;

static_assert(IOCTL_ATTACH == ioctl_encode(direction_read_write, 8, 0x0A));
static_assert(IOCTL_ATTACH_BUFFER == ioctl_encode(direction_read_write, 8, 0x0B));
static_assert(IOCTL_DETACH_BUFFER == ioctl_encode(direction_read_write, 8, 0x0C));
static_assert(IOCTL_SET_ID == ioctl_encode(direction_read_write, 8, 0x0E));
static_assert(IOCTL_DETACH_ALL_BUFFERS == ioctl_encode(direction_none, 0, 0x12));
static_assert(IOCTL_MAILBOX == ioctl_encode(direction_read_write, 8, 0x1F));
static_assert(IOCTL_STOP_MONITORING == ioctl_encode(direction_none, 0, 0x22));
static_assert(IOCTL_START_MONITORING == ioctl_encode(direction_none, 0, 0x23));
static_assert(IOCTL_ACCUMULATE_ERRORS == ioctl_encode(direction_none, 0, 0x24));
static_assert(IOCTL_NOTIFY_RESET == ioctl_encode(direction_write, 4, 0x2D));
static_assert(IOCTL_SET_SECONDARY_ID == ioctl_encode(direction_write, 8, 0x2F));

// --- Argument records --------------------------------------------------------

// IOCTL_ATTACH_BUFFER: host memory the device may use under buffer `index`.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;  // 1 to 0xFFFFFFFF bytes
  std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

// One mailbox message, request or response, of the ICU (the device's
// management controller, which answers the mailbox; initialisation resets
// it).
struct MailboxMessage {
  std::uint32_t words[5] = {0, 0, 0, 0, 0};
};
static_assert(sizeof(MailboxMessage) == 20);
static_assert(offsetof(MailboxMessage, words) == 0);

// IOCTL_MAILBOX: the kernel driver reads `sent` and writes `received`.
struct MailboxArgument {
  std::uint64_t sent = 0;      // address of a MailboxMessage
  std::uint64_t received = 0;  // address of a MailboxMessage
};
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);

// --- Device node and configuration space -------------------------------------

constexpr int open_flags = 0x80002;  // O_RDWR | O_CLOEXEC
constexpr std::size_t config_space_size = 0x80000;
constexpr std::uint32_t last_config_offset = 0x7FFFC;

// Configuration registers.
// CCSR: the chip control and status register, saved and restored around a
// load (buffers.h).
constexpr std::uint32_t CCSR = 0x2000;
constexpr std::uint32_t AUTOLOADER_CONTROL = 0x2068;
constexpr std::uint32_t AUTOLOADER_ZONE = 0x206C;
constexpr std::uint32_t AUTOLOADER_DATA = 0x2070;
// HSP: the host synchronisation protocol, by which host and tiles pass marks
// (16-bit values the device clears to 0 when it has taken them).
constexpr std::uint32_t HSP_MARK = 0x302C;  // the host synchronisation mark register
constexpr std::uint32_t HSP_ACK = 0x3030;   // its acknowledge register, of the host-exchange handshake
constexpr std::uint32_t HOST_BUFFER_SETUP = 0x3044;
// What HOST_BUFFER_SETUP is written with immediately before host buffers
// are attached: before the loader's transport, before the session's
// startup handshake and before each of its pages.
constexpr std::uint32_t host_buffer_setup_for_attach = 0x800;

constexpr std::uint32_t autoloader_busy_bit = 0x100;     // bit 8 of AUTOLOADER_CONTROL
constexpr std::uint32_t ccsr_park_mask = 0x402;          // CCSR bits cleared while parked
constexpr std::uint32_t icu_reset_request = 0x4078020E;  // word 0 of the ICU reset message

}  // namespace tarn_driver
