// Writes seed files for the driver's fuzz targets into the two directories
// named on the command line: configuration images (empty, with captured
// host synchronisation writes) and bootloader ELF files (one segment, the
// bootloader among other segments, the largest image).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bootloader_elf.h"
#include "configuration_image_writer.h"

namespace {

template <class Bytes>
void save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarn_fuzz_driver_seeds CONFIGURATION_DIRECTORY BOOTLOADER_DIRECTORY\n";
    return 2;
  }
  std::filesystem::path configurations = argv[1], bootloaders = argv[2];
  std::filesystem::create_directories(configurations);
  std::filesystem::create_directories(bootloaders);
  using tarn_driver_testing::configuration_image;
  save(configurations / "empty.cfg", configuration_image({}));
  save(configurations / "writes.cfg",
       configuration_image({{0x5404, 0x11}, {0x302C, 7}, {0x2000, 0x22}, {0x3030, 1}, {0x2002, 5}}));

  using tarn_driver_testing::bootloader_elf;
  using Segment = tarn_elf_testing::WantedSegment;
  save(bootloaders / "small.elf", bootloader_elf({Segment{.address = 0x4C000, .data = "boot"}}));
  save(bootloaders / "among_others.elf",
       bootloader_elf({Segment{.address = 0x50000, .data = "other"},
                       Segment{.type = PT_NOTE, .address = 0x4C000, .data = "n"},
                       Segment{.address = 0x4C000, .data = std::string(1500, 'b'), .memory_size = 0x1000}}));
  save(bootloaders / "largest.elf", bootloader_elf({Segment{.address = 0x4C000, .data = std::string(4096, 'x')}}));
  return 0;
}
