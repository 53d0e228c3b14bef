// Writes seed files for the driver's fuzz targets: "driver_seeds
// configuration DIR" configuration images (empty, with captured host
// synchronisation writes), "driver_seeds bootloader DIR" bootloader ELF
// files (one segment, the bootloader among other segments, the largest
// image).
#include <filesystem>
#include <string>

#include "bootloader_elf.h"
#include "configuration_image_writer.h"
#include "seed_writer.h"

namespace {

void write_configurations(const std::filesystem::path& dir) {
  using tarn_driver_testing::configuration_image;
  tarn_fuzz::save_seed(dir / "empty.cfg", configuration_image({}));
  tarn_fuzz::save_seed(dir / "writes.cfg",
                       configuration_image({{0x5404, 0x11}, {0x302C, 7}, {0x2000, 0x22}, {0x3030, 1}, {0x2002, 5}}));
}

void write_bootloaders(const std::filesystem::path& dir) {
  using tarn_driver_testing::bootloader_elf;
  using Segment = tarn_elf_testing::WantedSegment;
  tarn_fuzz::save_seed(dir / "small.elf", bootloader_elf({Segment{.address = 0x4C000, .data = "boot"}}));
  tarn_fuzz::save_seed(dir / "among_others.elf",
                       bootloader_elf({Segment{.address = 0x50000, .data = "other"},
                                       Segment{.type = PT_NOTE, .address = 0x4C000, .data = "n"},
                                       Segment{.address = 0x4C000, .data = std::string(1500, 'b'),
                                               .memory_size = 0x1000}}));
  tarn_fuzz::save_seed(dir / "largest.elf",
                       bootloader_elf({Segment{.address = 0x4C000, .data = std::string(4096, 'x')}}));
}

}  // namespace

int main(int argc, char** argv) {
  return tarn_fuzz::seed_writer_main(argc, argv,
                                     {{"configuration", write_configurations}, {"bootloader", write_bootloaders}});
}
