// Doubles written as fmt's "{}" writes them (the shortest text that reads
// back as the same value), for the trace export's times: tens of millions
// of them in a large export, where fmt's general float writer around the
// shortest-digits search was about a tenth of the export's CPU time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn_profile::export_internal {

// The most characters either writer writes.
inline constexpr std::size_t shortest_number_size = 24;
// The room `out` must have: the writers store whole blocks of a fixed size
// and then say where the number ends.
inline constexpr std::size_t shortest_number_room = 40;

// Writes `value` at `out` exactly as fmt::format("{}", value) does and
// returns the end. The digits come from fmt's own shortest search; the
// common case (a finite non-negative value between 1e-4 and 1e16) is laid
// out here, every other value by fmt.
char* write_shortest(char* out, double value);

// The text of recent values, for numbers that repeat (the trace export's
// durations): a direct-mapped table keyed by the value's bits.
class ShortestNumberCache {
 public:
  char* write(char* out, double value);

 private:
  struct Entry {
    std::uint64_t bits = ~std::uint64_t{0};  // a NaN no value here has
    std::uint8_t size = 0;
    char text[shortest_number_size];
  };
  static constexpr std::size_t entries = 1024;
  Entry table_[entries];
};

}  // namespace tarn_profile::export_internal
