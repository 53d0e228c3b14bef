// Writes the input of the package benchmarks:
//
//   tarn_package_generate package PATH [TILES] [SEGMENT_BYTES]
//       a package of TILES tiles (default 2048), each with one segment of
//       SEGMENT_BYTES bytes of data (default 600 KiB): about 1.2 GiB.
//
// Large profile reports come from tools/profile-fixtures (--bench).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package_builder.h"
#include "pseudo_random.h"

namespace {

using namespace tarn_package;

int generate_package(const std::string& path, std::uint32_t tiles, std::uint32_t segment_bytes) {
  Application app = tarn_package_builder::minimal_application();
  app.compiler_version = "bench-generator";
  app.tiles.clear();
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, tile_memory_start, tile_memory_start + 0x100, tile_memory_start + 0x200, {}};
    Segment segment{tile_memory_start, segment_bytes, std::vector<std::uint8_t>(segment_bytes), 0x5};
    tarn_bench::fill_pseudo_random(std::span(segment.data.data(), segment.data.size()), state);
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  app.inputs.push_back(Binding{"input", "f32", {1024}, {RegionSlice{0, tile_memory_start, 0, 4096}}});
  app.outputs.push_back(Binding{"output", "f32", {1024}, {RegionSlice{1, tile_memory_start, 0, 4096}}});
  tarn_package_builder::write_package(path, app);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s package PATH [TILES] [SEGMENT_BYTES]\n", argv[0]);
    return 2;
  }
  std::string what = argv[1];
  auto number = [&](int index, unsigned long long fallback) {
    return argc > index ? std::strtoull(argv[index], nullptr, 10) : fallback;
  };
  if (what == "package")
    return generate_package(argv[2], static_cast<std::uint32_t>(number(3, 2048)),
                            static_cast<std::uint32_t>(number(4, 600 * 1024)));
  std::fprintf(stderr, "unknown kind %s\n", what.c_str());
  return 2;
}
