// Deterministic filler bytes for the benchmark generators: an xorshift
// stream, so generated packages are the same on every run and do not
// compress to nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace tarn_bench {

// Fills whole 8-byte words of `bytes` from the stream in `state` (the tail
// shorter than a word is left as it is).
inline void fill_pseudo_random(std::span<std::uint8_t> bytes, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, 8);
  }
}

}  // namespace tarn_bench
