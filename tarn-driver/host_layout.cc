// Host page layout and the bounds of the calls' files.
#include "host_layout.h"

#include <unistd.h>

#include <limits>
#include <string>

namespace tarn_driver {

Result<std::size_t> host_page_size() {
  long queried = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure. The mask test accepts powers of two only (4096 & 4095 is 0),
  // which the rounding in host_page_layout depends on.
  if (queried <= 0 || (queried & (queried - 1)) != 0) return std::unexpected(DriverError::invalid("invalid host page size"));
  return static_cast<std::size_t>(queried);
}

Result<HostPageLayout> host_page_layout(const tarn_package::HostExchange& protocol, std::size_t page_size) {
  auto too_large = [] { return std::unexpected(DriverError::invalid("host page arena is too large")); };
  HostPageLayout layout;
  std::size_t end = 0;
  for (const auto& page : protocol.pages) {
    if (end > std::numeric_limits<std::size_t>::max() - (page_size - 1)) return too_large();
    // Rounds up to the next boundary: with 4096-byte pages, an end of 5000 gives 9095, masked to
    // 8192, and an end of 8192 stays.
    std::size_t offset = (end + page_size - 1) & ~(page_size - 1);
    // Once this passes, the size fits size_t and the sum below cannot wrap.
    if (page.size > std::numeric_limits<std::size_t>::max() - offset) return too_large();
    layout.pages[page.index] = HostPageRange{offset, static_cast<std::size_t>(page.size)};
    // A repeated index still advances the end, so the range it replaced stays as unused space in
    // the arena.
    end = offset + static_cast<std::size_t>(page.size);
  }
  layout.arena_size = end;
  return layout;
}

Result<> check_host_slices(const tarn_package::HostExchange& protocol, std::uint64_t file_bound) {
  for (const auto& call : protocol.calls) {
    for (const auto& [direction, slices] : {std::pair{"input", &call.inputs}, std::pair{"output", &call.outputs}}) {
      for (std::size_t i = 0; i < slices->size(); ++i) {
        const tarn_package::HostSlice& slice = (*slices)[i];
        std::string which = "host call " + call.name + " " + direction + " slice " + std::to_string(i);
        // Compares against the remaining room instead of adding, since file_offset + size could
        // wrap to a small end and pass the bound below: 2^64 - 8 plus 16 would give 8.
        if (slice.file_offset > std::numeric_limits<std::uint64_t>::max() - slice.size)
          return std::unexpected(DriverError::invalid(which + ": file offset " + std::to_string(slice.file_offset) +
                                                      " + size " + std::to_string(slice.size) + " overflows"));
        std::uint64_t end = slice.file_offset + slice.size;
        if (end > file_bound)
          return std::unexpected(DriverError::invalid(which + " ends at file byte " + std::to_string(end) +
                                                      ", beyond the host memory limit of " +
                                                      std::to_string(file_bound) + " bytes"));
      }
    }
  }
  return {};
}

}  // namespace tarn_driver
