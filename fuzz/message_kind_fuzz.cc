// libFuzzer target: identify_message on arbitrary bytes must return a kind
// without crashing, and agree with the readers: what it calls a package
// the report reader refuses as one, and what it calls a report the package
// reader refuses (no package passes as a report or the reverse).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarn_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  switch (tarn_package::identify_message(bytes)) {
    case tarn_package::MessageKind::ApplicationPackage: {
      auto report = tarn_package::ProfileReport::read_bytes(bytes);
      if (report || report.error().found_kind != tarn_package::MessageKind::ApplicationPackage) std::abort();
      break;
    }
    case tarn_package::MessageKind::ProfileReport:
      if (tarn_package::Application::read_bytes(bytes)) std::abort();
      break;
    case tarn_package::MessageKind::Unknown: break;
  }
  return 0;
}
