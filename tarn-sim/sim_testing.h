// For tests that preload the simulated device into a child process.
//
// The LD_PRELOAD value must put the address sanitizer's runtime first when
// the tests run in a sanitizer build (the runtime refuses to start
// otherwise); the test process finds that runtime among its own mapped
// files, since the child is built the same way.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace tarn_sim_testing {

inline std::string preload(std::string_view simulator) {
  std::ifstream maps("/proc/self/maps");
  std::string line, sanitizer;
  while (sanitizer.empty() && std::getline(maps, line)) {
    std::size_t path = line.find('/');
    if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos) sanitizer = line.substr(path);
  }
  if (sanitizer.empty()) return std::string(simulator);
  return sanitizer + ":" + std::string(simulator);
}

}  // namespace tarn_sim_testing
