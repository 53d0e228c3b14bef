// Taking the bootloader image out of its ELF file, without a device: the
// file goes through the object tools' checked reader, and every prefix of a
// good file is rejected cleanly.
#include "bootloader_image.h"

#include <gtest/gtest.h>

#include "bootloader_elf.h"
#include "loader.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::bootloader_elf;
using tarn_driver_testing::bytes_of;
using tarn_elf_testing::WantedSegment;

TEST(BootloaderImage, SegmentBytesPadded) {
  // Segments elsewhere (and a non-load segment at the bootloader address)
  // are not part of the image.
  auto elf = bootloader_elf({WantedSegment{.address = 0x50000, .data = "other"},
                             WantedSegment{.type = PT_NOTE, .address = 0x4C000, .data = "note"},
                             WantedSegment{.address = 0x4C000, .data = "boot", .memory_size = 0x800}});
  auto image = read_bootloader_image(bytes_of(elf));
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_EQ(image->size(), 1024u);
  EXPECT_EQ(std::string(image->begin(), image->begin() + 4), "boot");
  EXPECT_TRUE(std::all_of(image->begin() + 4, image->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(BootloaderImage, MalformedFilesAreElfErrors) {
  auto good = bootloader_elf({WantedSegment{.address = 0x4C000, .data = "boot"}});
  auto header_outside = good;
  tarn_elf_testing::patch_u32(header_outside, 28, 0x7FFFFFF0);  // e_phoff
  for (const std::string& elf : {std::string("not an ELF file at all"), header_outside}) {
    auto image = read_bootloader_image(bytes_of(elf));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, DriverErrorKind::Elf) << image.error().display();
    ASSERT_TRUE(image.error().cause);
    EXPECT_EQ(image.error().cause->text, image.error().message);
  }
}

// Every strict prefix of a good bootloader file fails with an error of its
// own (the section header table comes last, so each prefix cuts into it).
TEST(BootloaderImage, EveryTruncationFails) {
  auto whole = bootloader_elf({WantedSegment{.address = 0x4C000, .data = std::string(300, 'b')},
                               WantedSegment{.address = 0x60000, .data = std::string(40, 'o')}});
  ASSERT_TRUE(read_bootloader_image(bytes_of(whole)));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    std::string prefix = whole.substr(0, length);
    auto image = read_bootloader_image(bytes_of(prefix));
    ASSERT_FALSE(image) << length;
    EXPECT_EQ(image.error().kind, DriverErrorKind::Elf) << length << ": " << image.error().display();
  }
}

}  // namespace
}  // namespace tarn_driver
