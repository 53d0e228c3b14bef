// Arbitrary bytes as a package, then what host-run works out from its
// host-exchange protocol before it opens the device: the page layout, the
// slices' file ranges against a bound, and each call's file lengths. None
// may crash or overflow; a protocol whose slices pass the bound has calls
// whose files fit it. Seeds: the package_read corpus of package_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_driver.h"
#include "tarn_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto application = tarn_package::Application::read_bytes({data, size});
  if (!application) return 0;
  const auto& protocol = application->host_exchange;
  (void)tarn_driver::host_page_layout(protocol, 4096);
  constexpr std::uint64_t length_bound = std::uint64_t{1} << 32;
  if (tarn_driver::check_host_slices(protocol, length_bound)) {
    for (const auto& call : protocol.calls)
      if (tarn_driver::host_call_input_length(call) > length_bound ||
          tarn_driver::host_call_output_length(call) > length_bound)
        std::abort();
  }
  return 0;
}
