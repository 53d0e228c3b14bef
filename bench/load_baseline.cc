// The floor the load benchmark is compared with: only the clearing and
// filling a load cannot avoid. Clears the 0x2842000-byte transport buffer
// CLEARS times (default 32) and copies each of TILES images of IMAGE_BYTES
// bytes (defaults 2048 and 600 KiB) into it once, the images made one at a
// time as a reader would.
//
//   tarn_load_baseline [TILES] [IMAGE_BYTES] [CLEARS]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::size_t tiles = argc > 1 ? std::stoul(argv[1]) : 2048;
  std::size_t image_bytes = argc > 2 ? std::stoul(argv[2]) : 600 * 1024;
  std::size_t clears = argc > 3 ? std::stoul(argv[3]) : 32;
  constexpr std::size_t transport_bytes = 0x2842000;
  if (image_bytes > transport_bytes) return 2;

  std::vector<std::uint8_t> transport(transport_bytes);
  std::vector<std::uint8_t> image(image_bytes);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto start = std::chrono::steady_clock::now();
  std::size_t per_clear = (tiles + clears - 1) / clears;
  std::size_t offset = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    if (t % per_clear == 0) std::memset(transport.data(), 0, transport.size());
    for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(image.data() + i, &state, 8);
    }
    if (offset + image_bytes > transport.size()) offset = 0;
    std::memcpy(transport.data() + offset, image.data(), image_bytes);
    offset += image_bytes;
  }
  // Anything left of the clears (fewer tiles than clears).
  for (std::size_t c = (tiles + per_clear - 1) / per_clear; c < clears; ++c)
    std::memset(transport.data(), 0, transport.size());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t check = 0;
  for (std::size_t i = 0; i < transport.size(); i += 4096) check += transport[i];
  std::printf("tiles=%zu imageBytes=%zu clears=%zu seconds=%.3f check=%llu\n", tiles, image_bytes, clears, seconds,
              static_cast<unsigned long long>(check));
  return 0;
}
