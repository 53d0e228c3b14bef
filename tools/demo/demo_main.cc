// tarn-demo: writes the inputs of the demo road.
//
//   tarn-demo object OUT.o
//       the device object to link
//   tarn-demo bundle IMAGE ENTRY TILES DIR
//       from the linked image (as object-link wrote it with --base 0x4c010,
//       so its first byte belongs at 0x4C010) and its entry address: DIR/demo.tarn, DIR/bootloader.elf,
//       DIR/device.cfg, DIR/step.in, DIR/stream.in
//   tarn-demo retime PROFILE OUT
//       the profile report PROFILE with changed timing (retimed_report.h),
//       the second run that the demo compares with the first
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "demo_package.h"
#include "package_builder.h"
#include "retimed_report.h"

namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int usage() {
  std::cerr << "usage: tarn-demo object OUT.o\n       tarn-demo bundle IMAGE ENTRY TILES DIR\n"
               "       tarn-demo retime PROFILE OUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 3 && std::string(argv[1]) == "object") {
    write(argv[2], tarn_demo::device_object());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "retime") {
    auto file = tarn_package::OwnedFile::open(argv[2]);
    if (!file) throw std::runtime_error(std::string("cannot open ") + argv[2]);
    auto report = tarn_package::ProfileReport::read(std::move(*file));
    if (!report) throw std::runtime_error(report.error().display());
    tarn_package_builder::write_profile(argv[3], tarn_demo::retimed_report(*report));
    return 0;
  }
  if (argc != 6 || std::string(argv[1]) != "bundle") return usage();
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> linked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint32_t entry = static_cast<std::uint32_t>(std::stoul(argv[3], nullptr, 0));
  std::uint32_t tiles = static_cast<std::uint32_t>(std::stoul(argv[4]));
  if (linked.empty()) throw std::runtime_error("the linked image is empty");

  std::filesystem::path dir = argv[5];
  std::filesystem::create_directories(dir);
  tarn_package_builder::write_package(dir / "demo.tarn", tarn_demo::demo_application(linked, entry, tiles));
  write(dir / "bootloader.elf", tarn_demo::bootloader_elf());
  write(dir / "device.cfg", tarn_demo::configuration_image());
  write(dir / "step.in", tarn_demo::input_bytes(256, 1));
  write(dir / "stream.in", tarn_demo::input_bytes(256, 2));
  return 0;
} catch (const std::exception& error) {
  std::cerr << "tarn-demo: " << error.what() << "\n";
  return 1;
}
