// What a host-exchange protocol asks of host memory, worked out from the
// protocol alone: nothing is allocated and the device is not touched, so a
// caller can check a package before it opens the device.
//
// The arena holds every page, each starting on a host page boundary; a call
// also needs its input and output files in memory, each as long as the
// furthest end (file_offset + size) of its slices. A package is outside
// data: a slice may claim a file offset near 2^64, so every sum here is
// checked, and check_host_slices bounds the files before anything sizes a
// buffer by them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device.h"
#include "host_session.h"
#include "tarn_package.h"

namespace tarn_driver {

struct HostPageLayout {
  HostPageMap pages;           // where each page lies in the arena
  std::size_t arena_size = 0;  // the end of the last page (0 without pages)
};

// The host's page size (a power of two), or Invalid "invalid host page size".
Result<std::size_t> host_page_size();

// Pages in protocol order, each at the offset reached so far rounded up to
// `page_size` (a power of two); a repeated index replaces the earlier entry.
// Invalid "host page arena is too large" when a sum overflows.
Result<HostPageLayout> host_page_layout(const tarn_package::HostExchange& protocol, std::size_t page_size);

// Every input and output slice of every call ends (file_offset + size,
// without overflow) at most `file_bound` bytes into its file; otherwise
// Invalid naming the call, the direction and the slice's position.
Result<> check_host_slices(const tarn_package::HostExchange& protocol, std::uint64_t file_bound);

}  // namespace tarn_driver
