// One table of relocation cases: each type's field and stored value, every
// check with the value it reports, and the image bounds. A failing case
// must leave the image untouched.
#include "relocation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarn_elf {
namespace {

constexpr std::uint32_t B = 0x4C000;

struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::uint64_t offset;
  // Expected image after the patch (hex, two digits a byte) or error text.
  std::string expected;
};

// The image every case starts from: 12 bytes, word 0 = 0x89abcdef,
// word 1 = 0xfedcba98, word 2 = 0x76543210.
std::vector<std::uint8_t> initial_image() {
  return {0xef, 0xcd, 0xab, 0x89, 0x98, 0xba, 0xdc, 0xfe, 0x10, 0x32, 0x54, 0x76};
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::string unrepresentable(std::uint32_t type, const char* hex) {
  return fmt::format("link error: unrepresentable relocation type {} value 0x{}", type, hex);
}

const std::string outside = "link error: relocation outside section";
const std::string untouched = "efcdab8998badcfe10325476";

TEST(ApplyRelocation, Table) {
  const Case cases[] = {
      // 0: nothing, anywhere.
      {0, 0xFFFFFFFFFFFF, 1'000'000, untouched},
      // 1: one byte; the offset check reports the value.
      {1, 0x7F, 11, "efcdab8998badcfe103254" "7f"},
      {1, 0x100, 0, unrepresentable(1, "100")},
      {1, 0x7F, 12, unrepresentable(1, "7f")},
      // 2: two bytes.
      {2, 0xFFFF, 2, "efcdffff98badcfe10325476"},
      {2, 0x10000, 0, unrepresentable(2, "10000")},
      {2, 0x1234, 11, outside},
      // 3: low 20 bits of the word.
      {3, 0xFFFFF, 0, "ffffaf8998badcfe10325476"},
      {3, 0x12345, 4, "efcdab894523d1fe10325476"},
      {3, 0x100000, 0, unrepresentable(3, "100000")},
      {3, 1, 9, outside},
      // 4 and 5: whole units.
      {4, 0xFFFFFFFF, 8, "efcdab8998badcfeffffffff"},
      {4, 0x100000000, 0, unrepresentable(4, "100000000")},
      {5, 0x0102030405060708, 4, "efcdab890807060504030201"},
      {5, 1, 5, outside},
      // 6: base-relative word count in two bytes.
      {6, B + 0x40000 - 4, 0, "ffffab8998badcfe10325476"},
      {6, B + 0x40000, 0, unrepresentable(6, "10000")},
      {6, B - 4, 0, unrepresentable(6, "4bffc")},
      {6, B + 6, 0, unrepresentable(6, "6")},
      {6, B + 8, 0, "0200ab8998badcfe10325476"},
      // 7 and 8: word counts from address 0 in the low 18 / 19 bits.
      {7, 6, 0, unrepresentable(7, "6")},
      {7, 0x100000, 0, unrepresentable(7, "40000")},
      {7, 0xFFFFC, 0, "ffffab8998badcfe10325476"},
      {8, 0x1FFFFC, 0, "ffffaf8998badcfe10325476"},
      {8, 0x200000, 0, unrepresentable(8, "80000")},
      {8, 2, 0, unrepresentable(8, "2")},
      // 9: the split quantity; value checked for alignment before the base.
      {9, 0x5C000, 0, "00c0a48998badcfe10325476"},
      {9, B + 4 * 0xABCD, 4, "efcdab89" "cdbbdafe" "10325476"},
      {9, B - 2, 0, unrepresentable(9, "4bffe")},
      {9, B - 4, 0, unrepresentable(9, "4bffc")},
      {9, B + 4 * 0x10000, 0, unrepresentable(9, "10000")},
      {9, B, 10, outside},
      // 14, 15, 16: 8-, 16- and 32-byte units in two bytes.
      {14, 8 * 0xFFFF, 0, "ffffab8998badcfe10325476"},
      {14, 12, 0, unrepresentable(14, "c")},
      {14, 8 * 0x10000, 0, unrepresentable(14, "10000")},
      {15, 16 * 3, 0, "0300ab8998badcfe10325476"},
      {15, 8, 0, unrepresentable(15, "8")},
      {16, 32 * 0x10000, 0, unrepresentable(16, "10000")},
      {16, 32 * 2, 10, "efcdab8998badcfe10320200"},
      // 17: low 21 bits.
      {17, 0x1FFFFF, 0, "ffffbf8998badcfe10325476"},
      {17, 0x200000, 0, unrepresentable(17, "200000")},
      // Unknown types, rejected before any check.
      {10, 0, 0, "link error: unknown Vardell relocation 10"},
      {11, 0, 0, "link error: unknown Vardell relocation 11"},
      {12, 0, 0, "link error: unknown Vardell relocation 12"},
      {13, 0, 0, "link error: unknown Vardell relocation 13"},
      {18, 0, 0, "link error: unknown Vardell relocation 18"},
      {255, 0, 0, "link error: unknown Vardell relocation 255"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image = initial_image();
    auto result = apply_relocation(image, c.offset, c.type, c.value, B);
    std::string what = fmt::format("type {} value 0x{:x} offset {}", c.type, c.value, c.offset);
    if (c.expected.starts_with("link error")) {
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error().display(), c.expected) << what;
      EXPECT_EQ(hex_of(image), untouched) << what << ": a failed relocation wrote";
    } else {
      ASSERT_TRUE(result) << what << ": " << result.error().display();
      EXPECT_EQ(hex_of(image), c.expected) << what;
    }
  }
}

TEST(ApplyRelocation, BoundsAreTheWholeImage) {
  std::vector<std::uint8_t> image(8, 0);
  EXPECT_EQ(read_u32(image, 4).value(), 0u);
  EXPECT_FALSE(read_u32(image, 5));
  EXPECT_FALSE(read_u32(image, std::numeric_limits<std::uint64_t>::max() - 1));
  const std::uint8_t two[] = {1, 2};
  EXPECT_TRUE(write(image, 6, two));
  EXPECT_FALSE(write(image, 7, two));
  EXPECT_FALSE(write(image, std::numeric_limits<std::uint64_t>::max(), two));
  EXPECT_TRUE(write(image, 8, {}));
  EXPECT_EQ(image[6], 1);
  EXPECT_EQ(image[7], 2);
}

}  // namespace
}  // namespace tarn_elf
