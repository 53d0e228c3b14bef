// Writes the inputs of the load benchmark into DIR:
//
//   tarn_load_generate DIR [TILES] [IMAGE_BYTES]
//       DIR/load.tarn       TILES tiles (default 2048), each with one segment of
//                           IMAGE_BYTES bytes (default 600 KiB) at 0x4C010;
//       DIR/bootloader.elf  an executable whose code sits at 0x4C000;
//       DIR/device.cfg      a small configuration image.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "elf_writer.h"
#include "package_builder.h"
#include "pseudo_random.h"

namespace {

using namespace tarn_package;

// The bootloader's code is four 4-byte words from 0x4C000, so it ends at 0x4C010, exactly where
// each tile's image begins. A longer bootloader would need this address moved up.
constexpr std::uint32_t image_address = 0x4C010;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state that the write keeps, so this one check
  // reports it as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole application is built in memory before write_package gets it: with the defaults, 2048
// images of 600 KiB, about 1.2 GiB.
Application application(std::uint32_t tiles, std::uint32_t image_bytes) {
  Application app = tarn_package_builder::minimal_application();
  app.compiler_version = "load-bench-generator";
  app.tiles.clear();
  // Command and diagnostic words sit just after the image, 16-byte aligned.
  std::uint32_t after = (image_address + image_bytes + 15) / 16 * 16;
  // The state lives outside the loop and is advanced by each fill, so the stream continues from
  // tile to tile instead of restarting with the same bytes.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, image_address, after, after + 0x100, {}};
    // The size is rounded up to 16 while the data keeps its exact length: 100 bytes of image give
    // 112 and 100. Since image_address is a multiple of 16, the rounded segment ends exactly at
    // after.
    Segment segment{image_address, (image_bytes + 15) / 16 * 16, std::vector<std::uint8_t>(image_bytes), 0};
    tarn_bench::fill_pseudo_random(std::span(segment.data.data(), segment.data.size()), state);
    tile.segments.push_back(std::move(segment));
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

std::string bootloader() {
  tarn_elf_testing::ObjectWriter writer;
  writer.file_type = ET_EXEC;
  writer.entry = 0x4C000;
  std::string code;
  for (std::uint32_t word = 0; word < 4; ++word) code += tarn_elf_testing::le32(0xB0070000 | word);
  writer.add_segment({.address = 0x4C000, .data = code});
  return writer.build();
}

std::string configuration() {
  // The image is the 8-byte tag, a count and one offset/value pair per write, here 12 + 2 * 8 = 28
  // bytes. The count passed to le32 must change with this array.
  const std::pair<std::uint32_t, std::uint32_t> writes[] = {{0x10000, 0x1}, {0x10004, 0xCAFE}};
  std::string image = "TARNCFG1" + tarn_elf_testing::le32(2);
  for (auto [offset, value] : writes) image += tarn_elf_testing::le32(offset) + tarn_elf_testing::le32(value);
  return image;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: tarn_load_generate DIR [TILES] [IMAGE_BYTES]\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::uint32_t tiles = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 2048;
  std::uint32_t image_bytes = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 600 * 1024;
  // The extra 0x200 covers the words that application() places behind the image: after is at most
  // 15 bytes past its end, so after + 0x100 is at most 0x10F past it.
  if (image_bytes == 0 || image_address + image_bytes + 0x200 > tile_memory_end)
    throw std::runtime_error("the image does not fit in tile memory");
  // An ofstream does not create missing directories, so this has to come before the writes.
  std::filesystem::create_directories(dir);
  tarn_package_builder::write_package(dir / "load.tarn", application(tiles, image_bytes));
  write(dir / "bootloader.elf", bootloader());
  write(dir / "device.cfg", configuration());
  return 0;
} catch (const std::exception& error) {
  std::cerr << "tarn_load_generate: " << error.what() << "\n";
  return 1;
}
