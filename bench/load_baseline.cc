// The floor the load benchmark is compared with: only the clearing and
// filling a load cannot avoid. Times CLEARS (default 32) clears of the
// 0x2842000-byte transport buffer and one copy of each of TILES images of
// IMAGE_BYTES bytes (defaults 2048 and 600 KiB) into it, a clear before
// every TILES / CLEARS images as the loader's batches have.
//
// The images are copied from where the load reads them: consecutive runs of
// IMAGE_BYTES bytes of PACKAGE, mapped read-only (the package's segment
// bytes make up nearly all of it), each run's pages mapped in one call
// before it is copied, the cheapest way to read a file mapping here. Without PACKAGE one image is made before
// the clock starts and copied TILES times. Nothing but the clears and the
// copies is timed: making image bytes is no part of a load.
//
//   tarn_load_baseline [TILES] [IMAGE_BYTES] [CLEARS] [PACKAGE]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint8_t* page_down(const std::uint8_t* at) {
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(at) / 4096 * 4096);
}
std::uint8_t* page_up(const std::uint8_t* at) {
  return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(at) + 4095) / 4096 * 4096);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t tiles = argc > 1 ? std::stoul(argv[1]) : 2048;
  std::size_t image_bytes = argc > 2 ? std::stoul(argv[2]) : 600 * 1024;
  std::size_t clears = argc > 3 ? std::stoul(argv[3]) : 32;
  const char* package = argc > 4 ? argv[4] : nullptr;
  constexpr std::size_t transport_bytes = 0x2842000;
  if (image_bytes > transport_bytes || clears == 0) return 2;

  // The source of the images: TILES runs of IMAGE_BYTES bytes.
  const std::uint8_t* source = nullptr;
  std::size_t source_bytes = 0;
  std::vector<std::uint8_t> image;
  if (package) {
    int fd = open(package, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) return std::perror(package), 1;
    source_bytes = static_cast<std::size_t>(status.st_size);
    if (source_bytes < tiles * image_bytes) return std::fprintf(stderr, "%s: too small\n", package), 1;
    void* mapping = mmap(nullptr, source_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapping == MAP_FAILED) return std::perror("mmap"), 1;
    madvise(mapping, source_bytes, MADV_SEQUENTIAL);
    source = static_cast<const std::uint8_t*>(mapping);
  } else {
    image.resize(image_bytes);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(image.data() + i, &state, 8);
    }
  }

  std::vector<std::uint8_t> transport(transport_bytes);
  auto start = std::chrono::steady_clock::now();
  std::size_t per_clear = (tiles + clears - 1) / clears;
  std::size_t offset = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    if (t % per_clear == 0) std::memset(transport.data(), 0, transport.size());
    const std::uint8_t* from = source ? source + t * image_bytes : image.data();
    if (source) madvise(page_down(from), page_up(from + image_bytes) - page_down(from), MADV_POPULATE_READ);
    if (offset + image_bytes > transport.size()) offset = 0;
    std::memcpy(transport.data() + offset, from, image_bytes);
    offset += image_bytes;
  }
  // Anything left of the clears (fewer tiles than clears).
  for (std::size_t c = (tiles + per_clear - 1) / per_clear; c < clears; ++c)
    std::memset(transport.data(), 0, transport.size());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t check = 0;
  for (std::size_t i = 0; i < transport.size(); i += 4096) check += transport[i];
  std::printf("tiles=%zu imageBytes=%zu clears=%zu source=%s seconds=%.3f check=%llu\n", tiles, image_bytes, clears,
              package ? "package" : "one-image", seconds, static_cast<unsigned long long>(check));
  return 0;
}
