// Test support: a configuration image from a list of (offset, value) writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace tarn_driver_testing {

// "TARNCFG1", the count (the number of writes unless `count_field` says
// otherwise), then each write, little-endian.
inline std::vector<std::uint8_t> configuration_image(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes,
    std::optional<std::uint32_t> count_field = std::nullopt) {
  std::vector<std::uint8_t> bytes = {'T', 'A', 'R', 'N', 'C', 'F', 'G', '1'};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count_field.value_or(static_cast<std::uint32_t>(writes.size())));
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return bytes;
}

}  // namespace tarn_driver_testing
