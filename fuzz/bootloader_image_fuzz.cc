// Arbitrary bytes as a bootloader ELF file: the image may be refused, never
// crash the reader or come from outside the bytes; an accepted image is a
// whole number of KiB and at most the descriptor area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn_driver::loader_constants;
  auto image = tarn_driver::read_bootloader_image({data, size});
  if (image && (image->empty() || image->size() % bootloader_alignment != 0 || image->size() > descriptor_area))
    std::abort();
  return 0;
}
