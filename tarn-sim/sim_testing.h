// For tests that preload the simulated device into a child process.
//
// The LD_PRELOAD value must put the address sanitizer's runtime first when
// the tests run in a sanitizer build (the runtime refuses to start
// otherwise); the test process finds that runtime among its own loaded
// libraries, since the child is built the same way.
#pragma once

#include <link.h>

#include <string>
#include <string_view>

namespace tarn_sim_testing {

inline std::string preload(std::string_view simulator) {
  std::string sanitizer;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libasan.so") != std::string_view::npos) *static_cast<std::string*>(data) = std::string(name);
        return 0;
      },
      &sanitizer);
  if (sanitizer.empty()) return std::string(simulator);
  return sanitizer + ":" + std::string(simulator);
}

}  // namespace tarn_sim_testing
