// libFuzzer target: Application::read_bytes on arbitrary bytes must return
// an Application or a PackageError, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "tarn_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto application = tarn_package::Application::read_bytes(std::span(data, size));
  if (application) {
    // Exercise what callers do next with a read package.
    for (const auto& tile : application->tiles) (void)application->tile_image(tile.physical_tile);
    (void)application->profile_report(std::span(data, size), 1);
  }
  return 0;
}
