// FileReplacement: the target changes only on commit, temporary files go
// away on every path, and files that cannot be renamed over are written in
// place.
#include "file_replacement.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"
#include "process.h"

namespace tarn_support {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Writes pieces that go through the buffer and pieces written directly
// (64 KiB and more, up to beyond the buffer), in an order that switches
// between the two paths, then fills the buffer with small pieces until one
// no longer fits; they must come out byte for byte, and only on commit.
void expect_replaced_on_commit(const fs::path& dir, Caching caching) {
  tarn_testing::write_file(dir / "out", "old contents");
  auto file = FileReplacement::create(dir / "out", caching);
  ASSERT_TRUE(file);
  std::string expected;
  std::vector<std::size_t> sizes = {10u, 3u << 20, 1u, (1u << 20) - 5, 7u, (64u << 10) - 1, 64u << 10, 600u << 10, 3u};
  sizes.insert(sizes.end(), 16, (64u << 10) - 1);
  sizes.insert(sizes.end(), {20u, 5u});
  for (std::size_t size : sizes) {
    std::string piece(size, static_cast<char>('a' + size % 26));
    piece.front() = '<';
    piece.back() = '>';
    ASSERT_TRUE(file->write(piece));
    expected += piece;
  }
  EXPECT_EQ(contents(dir / "out"), "old contents");
  EXPECT_EQ(entries_in(dir), 2u);  // the target and the temporary file
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(contents(dir / "out"), expected);
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST(FileReplacement, TargetChangesOnlyOnCommit) {
  // Uncached writes take the kernel's uncached path where it has one, and
  // fall back to ordinary writes where it does not (tmpfs, older kernels):
  // both must write the same bytes.
  tarn_testing::ScratchDir dir;
  const fs::path shm = fs::path("/dev/shm") / dir.path().filename();
  const bool have_shm = fs::is_directory("/dev/shm") && fs::create_directory(shm);
  for (Caching caching : {Caching::Normal, Caching::Uncached}) {
    SCOPED_TRACE(caching == Caching::Normal ? "normal" : "uncached");
    expect_replaced_on_commit(dir.path(), caching);
    if (have_shm) expect_replaced_on_commit(shm, caching);
  }
  if (have_shm) fs::remove_all(shm);
}

TEST(FileReplacement, DroppedWithoutCommitLeavesTargetAndNoTemporary) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "kept", "good file");
  {
    auto file = FileReplacement::create(dir / "kept");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string(5u << 20, 'x')));
  }
  EXPECT_EQ(contents(dir / "kept"), "good file");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  {
    auto file = FileReplacement::create(dir / "new");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("half")));
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(FileReplacement, KeepsPermissionsAndFollowsLinks) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "real", "before");
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0640), 0);
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(replace_file(dir / "link", std::string_view("after")));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(contents(dir / "real"), "after");
  struct stat status;
  ASSERT_EQ(::stat((dir / "real").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // A new file gets what open(2) would give it.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(replace_file(dir / "fresh", std::string_view("x")));
  ::umask(mask);
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST(FileReplacement, DevicesAreWrittenInPlaceAndErrorsAreErrnos) {
  ASSERT_TRUE(replace_file("/dev/null", std::string_view("discarded")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // /dev/full accepts the open and fails the write.
  EXPECT_EQ(replace_file("/dev/full", std::string_view("no room")).error(), ENOSPC);

  tarn_testing::ScratchDir dir;
  EXPECT_EQ(FileReplacement::create(dir / "no/such/folder/out").error(), ENOENT);
  EXPECT_EQ(replace_file(dir.path(), std::string_view("x")).error(), EISDIR);
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

}  // namespace
}  // namespace tarn_support
