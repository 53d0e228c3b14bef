// Arbitrary bytes through inspect_object and through link (as the only
// object, with object-link's region so that images stay small). Either may
// fail; neither may crash or read outside the buffer.
#include <cstddef>
#include <cstdint>

#include "tarn_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)tarn_elf::inspect_object(bytes);

  tarn_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = {{0x4C000, 0x80000}};
  options.entry_symbol = "start";
  options.externals = {{"io", 0x1000}};
  std::vector<std::vector<std::uint8_t>> objects = {{bytes.begin(), bytes.end()}};
  (void)tarn_elf::link(objects, options);
  return 0;
}
