// OwnedFile: opening and creating with the bare system error, descriptors
// not inherited by child processes, closing once (with close(2)'s error),
// giving up ownership, and moves that close what they overwrite.
#include "owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "process.h"

namespace tarn_support {
namespace {

// Asks the kernel, not an owner: F_GETFD fails on a number that is not open. The answer holds only
// until another open reuses that number.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Needs an open descriptor: the -1 of a failed fcntl has every bit set and would read as true.
bool closes_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(OwnedFile, OpenReadsAndFailsWithTheBareSystemError) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "in", "abc");
  auto file = OwnedFile::open(dir / "in");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->is_open());
  EXPECT_TRUE(closes_on_exec(file->fd()));
  char buffer[8];
  EXPECT_EQ(::read(file->fd(), buffer, sizeof buffer), 3);
  EXPECT_EQ(::write(file->fd(), "x", 1), -1) << "opened for reading only";

  struct Case {
    std::filesystem::path path;
    int errnum;
  };
  // The second path uses the regular file "in" as a directory, which gives ENOTDIR where a plain
  // missing name gives ENOENT.
  for (const Case& c : {Case{dir / "missing", ENOENT}, Case{dir / "in" / "below", ENOTDIR}}) {
    SCOPED_TRACE(c.path.string());
    auto missing = OwnedFile::open(c.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, os_error_text(c.errnum));
    EXPECT_EQ(missing.error().cause, nullptr);
  }
}

TEST(OwnedFile, CreateTruncatesWithTheUsualMode) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "out", "old content");
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early. With 022 in force, 0666 becomes 0644.
  const mode_t old_mask = umask(022);
  auto file = OwnedFile::create(dir / "out");
  auto fresh = OwnedFile::create(dir / "fresh");
  umask(old_mask);
  ASSERT_TRUE(file);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(closes_on_exec(file->fd()));
  EXPECT_EQ(::write(file->fd(), "new", 3), 3);
  EXPECT_EQ(file->close(), 0);
  // Without truncation the three bytes would only overwrite the start, and the file would read
  // "new content".
  EXPECT_EQ(tarn_testing::read_file(dir / "out"), "new");
  struct stat status {};
  ASSERT_EQ(stat((dir / "fresh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  auto nowhere = OwnedFile::create(dir / "missing" / "out");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text, os_error_text(ENOENT));
}

TEST(OwnedFile, ClosesOnceAndReportsCloseErrors) {
  EXPECT_FALSE(OwnedFile().is_open());
  EXPECT_EQ(OwnedFile(-1).close(), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    OwnedFile read_end(fds[0]);
    OwnedFile write_end(fds[1]);
    EXPECT_EQ(write_end.close(), 0);
    EXPECT_FALSE(write_end.is_open());
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(write_end.close(), 0) << "closing again does nothing";
  }
  EXPECT_FALSE(is_open(fds[0])) << "the owner closes on destruction";

  // A descriptor closed behind the owner's back: close(2) fails, and the
  // owner says so but no longer holds it.
  ASSERT_EQ(pipe(fds), 0);
  OwnedFile stolen(fds[0]);
  ::close(fds[0]);
  // The owner clears its number before calling close(2), so its destructor will not try this
  // number again, even after the failure.
  EXPECT_EQ(stolen.close(), EBADF);
  EXPECT_FALSE(stolen.is_open());
  ::close(fds[1]);
}

TEST(OwnedFile, ReleaseAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    OwnedFile owner(fds[0]);
    EXPECT_EQ(owner.release(), fds[0]);
    EXPECT_FALSE(owner.is_open());
  }
  EXPECT_TRUE(is_open(fds[0])) << "released descriptors are not closed";

  OwnedFile first(fds[0]);
  OwnedFile moved(std::move(first));
  EXPECT_FALSE(first.is_open());  // NOLINT: a moved-from OwnedFile holds nothing
  EXPECT_EQ(moved.fd(), fds[0]);

  OwnedFile other(fds[1]);
  // The owner closes fds[0] first and then takes fds[1] from the other, which is left with -1.
  moved = std::move(other);
  EXPECT_FALSE(is_open(fds[0])) << "assigning over an owner closes its descriptor";
  EXPECT_EQ(moved.fd(), fds[1]);
  EXPECT_FALSE(other.is_open());  // NOLINT

  // Goes through a reference so that the self-move is not spelled out. Without the identity check
  // in operator=, close() would clear the descriptor before release() could hand it back.
  OwnedFile& same = moved;
  moved = std::move(same);
  EXPECT_TRUE(is_open(fds[1])) << "moving onto itself keeps the descriptor";
  EXPECT_EQ(moved.fd(), fds[1]);
}

}  // namespace
}  // namespace tarn_support
