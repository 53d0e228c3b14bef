// Reading configuration images: layout, captured host synchronisation
// writes, and every way an image can be cut short or padded.
#include "configuration_image.h"

#include <gtest/gtest.h>

#include <optional>

#include "configuration_image_writer.h"

namespace tarn_driver {
namespace {

using tarn_driver_testing::configuration_image;
using tarn_package::DeviceConfigWrite;

TEST(ConfigurationImage, WritesInFileOrderWithoutHostSyncWrites) {
  auto image = read_configuration_image(
      configuration_image({{0x5404, 0x11}, {0x302C, 7}, {0x2000, 0x22}, {0x3030, 1}, {0x302C, 9}, {0x2002, 3}}));
  ASSERT_TRUE(image) << image.error().display();
  // Offsets are not checked here: the unaligned write is kept for the
  // device to reject when it comes to it.
  EXPECT_EQ(image->writes, (std::vector<DeviceConfigWrite>{{0x5404, 0x11}, {0x2000, 0x22}, {0x2002, 3}}));
  EXPECT_EQ(image->skipped_host_sync_writes, 3u);

  auto empty = read_configuration_image(configuration_image({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->writes.empty());
  EXPECT_EQ(empty->skipped_host_sync_writes, 0u);
}

TEST(ConfigurationImage, BadImages) {
  auto two = configuration_image({{0x100, 1}, {0x104, 2}});
  auto with_byte = [&](std::size_t at, std::uint8_t value) {
    auto bytes = two;
    bytes[at] = value;
    return bytes;
  };
  auto huge_count = configuration_image({{0x100, 1}}, 0xFFFFFFFF);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {{}, "invalid device data: bad configuration image"},
      {with_byte(7, '2'), "invalid device data: bad configuration image"},
      {{two.begin(), two.begin() + 27}, "invalid device data: bad configuration image size"},
      {[&] {
         auto b = two;
         b.push_back(0);
         return b;
       }(),
       "invalid device data: bad configuration image size"},
      {huge_count, "invalid device data: bad configuration image size"},
  };
  for (const Case& c : cases) {
    auto image = read_configuration_image(c.bytes);
    ASSERT_FALSE(image) << c.error;
    EXPECT_EQ(image.error().display(), c.error);
  }
  EXPECT_EQ(configuration_image_count(huge_count).value(), 0xFFFFFFFFu);
}

// Every strict prefix of a valid image is rejected, without reading past it.
TEST(ConfigurationImage, EveryTruncationFails) {
  auto whole = configuration_image({{0x100, 1}, {0x302C, 2}, {0x2000, 3}});
  ASSERT_TRUE(read_configuration_image(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    auto image = read_configuration_image(prefix);
    ASSERT_FALSE(image) << length;
    EXPECT_EQ(image.error().display(), length < 12 ? "invalid device data: bad configuration image"
                                                   : "invalid device data: bad configuration image size")
        << length;
  }
}

}  // namespace
}  // namespace tarn_driver
