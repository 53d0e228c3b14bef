// libFuzzer target: ProfileReport::read_bytes on arbitrary bytes must return
// a report or a PackageError; a report read must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto report = tarn_package::ProfileReport::read_bytes(std::span(data, size));
  if (report) {
    auto bytes = report->to_bytes();
    if (!bytes) std::abort();
    auto again = tarn_package::ProfileReport::read_bytes(*bytes);
    if (!again || !(*again == *report)) std::abort();
  }
  return 0;
}
