// Writes seed files for the driver's fuzz targets: "driver_seeds
// configuration DIR" configuration images (empty, with captured host
// synchronisation writes), "driver_seeds bootloader DIR" bootloader ELF
// files (one segment, the bootloader among other segments, the largest
// image).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

#include "bootloader_elf.h"
#include "configuration_image_writer.h"

namespace {

template <class Bytes>
void save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_configurations(const std::filesystem::path& dir) {
  using tarn_driver_testing::configuration_image;
  save(dir / "empty.cfg", configuration_image({}));
  save(dir / "writes.cfg", configuration_image({{0x5404, 0x11}, {0x302C, 7}, {0x2000, 0x22}, {0x3030, 1}, {0x2002, 5}}));
}

void write_bootloaders(const std::filesystem::path& dir) {
  using tarn_driver_testing::bootloader_elf;
  using Segment = tarn_elf_testing::WantedSegment;
  save(dir / "small.elf", bootloader_elf({Segment{.address = 0x4C000, .data = "boot"}}));
  save(dir / "among_others.elf",
       bootloader_elf({Segment{.address = 0x50000, .data = "other"},
                       Segment{.type = PT_NOTE, .address = 0x4C000, .data = "n"},
                       Segment{.address = 0x4C000, .data = std::string(1500, 'b'), .memory_size = 0x1000}}));
  save(dir / "largest.elf", bootloader_elf({Segment{.address = 0x4C000, .data = std::string(4096, 'x')}}));
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc == 3 ? argv[1] : "";
  if (kind != "configuration" && kind != "bootloader") {
    std::cerr << "usage: tarn_fuzz_driver_seeds configuration|bootloader DIRECTORY\n";
    return 2;
  }
  std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  if (kind == "configuration")
    write_configurations(dir);
  else
    write_bootloaders(dir);
  return 0;
}
