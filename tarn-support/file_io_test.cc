// Whole-file reads: contents larger than one read, and the errno of a
// missing file or a directory.
#include "file_io.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "process.h"

namespace tarn_support {
namespace {

TEST(FileIo, ReadsWholeFilesAndReportsErrno) {
  tarn_testing::ScratchDir dir;
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  tarn_testing::write_file(dir / "f", bytes);
  EXPECT_EQ(read_file_bytes(dir / "f"), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  tarn_testing::write_file(dir / "empty", "");
  EXPECT_EQ(read_file_bytes(dir / "empty"), std::vector<std::uint8_t>{});

  EXPECT_EQ(read_file_bytes(dir / "missing").error(), ENOENT);
  EXPECT_EQ(read_file_bytes(dir.path()).error(), EISDIR);
}

}  // namespace
}  // namespace tarn_support
