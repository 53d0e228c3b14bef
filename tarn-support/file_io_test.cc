#include "file_io.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "process.h"

namespace tarn_support {
namespace {

TEST(FileIo, RoundTripAndErrors) {
  tarn_testing::ScratchDir dir;
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(write_file_bytes(dir / "f", bytes));
  EXPECT_EQ(read_file_bytes(dir / "f"), bytes);
  // Truncates what was there.
  ASSERT_TRUE(write_file_bytes(dir / "f", std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(read_file_bytes(dir / "f"), (std::vector<std::uint8_t>{1, 2}));

  EXPECT_EQ(read_file_bytes(dir / "missing").error(), ENOENT);
  EXPECT_EQ(read_file_bytes(dir.path()).error(), EISDIR);
  EXPECT_EQ(write_file_bytes(dir / "no/such/dir/f", bytes).error(), ENOENT);
}

}  // namespace
}  // namespace tarn_support
