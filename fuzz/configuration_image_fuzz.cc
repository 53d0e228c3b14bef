// Arbitrary bytes through the configuration image reader: it may reject
// them, never crash or read outside them, and what it accepts is consistent
// with the image's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = tarn_driver::read_configuration_image({data, size});
  if (image && 12 + 8 * (image->writes.size() + image->skipped_host_sync_writes) != size) std::abort();
  return 0;
}
