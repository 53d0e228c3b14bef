// FileReplacement: the target changes only on commit, temporary files go
// away on every path (a killed writer's too), names of any length the
// folder allows can be replaced, and files that cannot be renamed over are
// written in place.
//
// Most tests run under both temporary-file schemes: the unnamed file of
// file systems with O_TMPFILE, and the named file of those without (forced
// here through the module's test switch).
#include "file_replacement.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"
#include "file_replacement_internal/temporary_names.h"
#include "process.h"
#include "utf8.h"

namespace tarn_support {
namespace {

namespace fs = std::filesystem;
namespace internal = file_replacement_internal;

std::string contents(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename());
  return names;
}

std::size_t entries_in(const fs::path& dir) { return names_in(dir).size(); }

enum class Scheme { Unnamed, Named };

class FileReplacementTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override { internal::refuse_unnamed_temporaries(GetParam() == Scheme::Named); }
  void TearDown() override { internal::refuse_unnamed_temporaries(false); }
  // Files a replacement adds to its folder while it writes.
  std::size_t while_writing() const { return GetParam() == Scheme::Named ? 1 : 0; }
};

INSTANTIATE_TEST_SUITE_P(Schemes, FileReplacementTest, ::testing::Values(Scheme::Unnamed, Scheme::Named),
                         [](const auto& info) { return info.param == Scheme::Named ? "Named" : "Unnamed"; });

// Writes pieces that go through the buffer and pieces written directly
// (64 KiB and more, up to beyond the buffer), in an order that switches
// between the two paths, then fills the buffer with small pieces until one
// no longer fits; they must come out byte for byte, and only on commit.
void expect_replaced_on_commit(const fs::path& dir, Caching caching, std::size_t while_writing) {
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
  EXPECT_EQ(entries_in(dir), 1u + while_writing);  // the target and any named temporary file
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(contents(dir / "out"), expected);
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST_P(FileReplacementTest, TargetChangesOnlyOnCommit) {
  // Uncached writes take the kernel's uncached path where it has one, and
  // fall back to ordinary writes where it does not (tmpfs, older kernels):
  // both must write the same bytes.
  tarn_testing::ScratchDir dir;
  const fs::path shm = fs::path("/dev/shm") / dir.path().filename();
  const bool have_shm = fs::is_directory("/dev/shm") && fs::create_directory(shm);
  for (Caching caching : {Caching::Normal, Caching::Uncached}) {
    SCOPED_TRACE(caching == Caching::Normal ? "normal" : "uncached");
    expect_replaced_on_commit(dir.path(), caching, while_writing());
    if (have_shm) expect_replaced_on_commit(shm, caching, while_writing());
  }
  if (have_shm) fs::remove_all(shm);
}

TEST_P(FileReplacementTest, DroppedWithoutCommitLeavesTargetAndNoTemporary) {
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
  {
    // Named for another opener, then dropped: the name goes too.
    auto file = FileReplacement::create(dir / "kept");
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(file->path()));
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept"});
}

TEST_P(FileReplacementTest, KeepsPermissionsAndFollowsLinks) {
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

TEST_P(FileReplacementTest, DevicesAreWrittenInPlaceAndErrorsAreErrnos) {
  ASSERT_TRUE(replace_file("/dev/null", std::string_view("discarded")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // /dev/full accepts the open and fails the write.
  EXPECT_EQ(replace_file("/dev/full", std::string_view("no room")).error(), ENOSPC);

  tarn_testing::ScratchDir dir;
  EXPECT_EQ(FileReplacement::create(dir / "no/such/folder/out").error(), ENOENT);
  EXPECT_EQ(replace_file(dir.path(), std::string_view("x")).error(), EISDIR);
  tarn_testing::write_file(dir / "file", "x");
  EXPECT_EQ(FileReplacement::create(dir / "file/out").error(), ENOTDIR);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

// A writer that opens the file by its name (a library that takes a path)
// gets one that holds what it writes, and what it wrote is what commit
// puts in place.
TEST_P(FileReplacementTest, PathNamesTheFileForOtherOpeners) {
  tarn_testing::ScratchDir dir;
  tarn_testing::write_file(dir / "db", "old");
  auto file = FileReplacement::create(dir / "db");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("through the descriptor;")));
  ASSERT_TRUE(file->flush());
  const fs::path named = file->path();
  EXPECT_EQ(named.parent_path(), dir.path());
  EXPECT_EQ(file->path(), named) << "named once";
  EXPECT_EQ(contents(named), "through the descriptor;");
  std::ofstream(named, std::ios::app) << " by name";
  EXPECT_EQ(contents(dir / "db"), "old");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(contents(dir / "db"), "through the descriptor; by name");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"db"});
}

// Names from 231 bytes (where a temporary name of the final name plus a
// suffix stops fitting) up to the limit, some of multi-byte characters, in
// a folder of their own so that each leaves exactly its target.
TEST_P(FileReplacementTest, NamesUpToTheLimitCanBeReplaced) {
  std::string accented;
  while (accented.size() + 2 <= 255) accented += "\xc3\xa9";  // é: 254 bytes
  const std::vector<std::string> names = {std::string(231, 'a'), std::string(250, 'b'), std::string(255, 'c'),
                                          accented, accented + "x", "x" + accented};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    tarn_testing::ScratchDir dir;
    tarn_testing::write_file(dir / name, "old");
    auto file = FileReplacement::create(dir / name);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(std::string_view("new")));
    const std::string temporary = file->path().filename();
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(is_valid_utf8(temporary)) << "cut inside a character";
    EXPECT_TRUE(temporary.starts_with(".")) << temporary;
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(contents(dir / name), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
  }
}

// A child process that writes a replacement of `target` and then waits:
// it reports on `ready` (with the temporary file's name when `name_it`),
// and commits when told on `go`.
struct Writer {
  pid_t pid = -1;
  int ready = -1;
  int go = -1;

  static Writer start(const fs::path& target, bool name_it) {
    int ready_pipe[2], go_pipe[2];
    EXPECT_EQ(::pipe(ready_pipe), 0);
    EXPECT_EQ(::pipe(go_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready_pipe[0]);
      ::close(go_pipe[1]);
      auto file = FileReplacement::create(target);
      if (!file || !file->write(std::string(1u << 20, 'w')) || !file->flush()) ::_exit(2);
      const std::string name = name_it ? file->path().string() : std::string("-");
      if (::write(ready_pipe[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(3);
      ::close(ready_pipe[1]);
      char byte;
      if (::read(go_pipe[0], &byte, 1) != 1) ::_exit(4);
      ::_exit(file->commit() ? 0 : 5);
    }
    ::close(ready_pipe[1]);
    ::close(go_pipe[0]);
    return Writer{pid, ready_pipe[0], go_pipe[1]};
  }

  // What the child reported once it had written its bytes.
  std::string wait_ready() const {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(ready, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    return text;
  }

  int commit_and_wait() {
    EXPECT_EQ(::write(go, "c", 1), 1);
    return reap();
  }

  void kill() {
    ::kill(pid, SIGKILL);
    reap();
  }

  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready);
    ::close(go);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A writer killed half way: with no name its file is simply gone; with a
// name it stays until the next replacement of the same target removes it.
TEST_P(FileReplacementTest, AKilledWritersFileGoesAtTheLatestWithTheNextReplacement) {
  for (bool name_it : {false, true}) {
    SCOPED_TRACE(name_it ? "named for another opener" : "as created");
    tarn_testing::ScratchDir dir;
    tarn_testing::write_file(dir / "out", "old");
    Writer writer = Writer::start(dir / "out", name_it);
    const std::string reported = writer.wait_ready();
    writer.kill();
    const bool leaves_a_file = name_it || GetParam() == Scheme::Named;
    EXPECT_EQ(entries_in(dir.path()), leaves_a_file ? 2u : 1u);
    if (name_it) {
      EXPECT_TRUE(fs::exists(reported)) << reported;
    }
    EXPECT_EQ(contents(dir / "out"), "old");
    ASSERT_TRUE(replace_file(dir / "out", std::string_view("new")));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
    EXPECT_EQ(contents(dir / "out"), "new");
  }
}

// Two writers of one target: the second neither removes the first one's
// temporary file nor disturbs its commit, whichever finishes last wins.
TEST_P(FileReplacementTest, ARunningWritersFileStays) {
  tarn_testing::ScratchDir dir;
  Writer writer = Writer::start(dir / "out", true);
  const fs::path temporary = writer.wait_ready();
  ASSERT_TRUE(fs::exists(temporary));
  {
    // And in this process too: a replacement still being written.
    auto own = FileReplacement::create(dir / "out");
    ASSERT_TRUE(own);
    const fs::path own_temporary = own->path();
    ASSERT_TRUE(replace_file(dir / "out", std::string_view("from the parent")));
    EXPECT_TRUE(fs::exists(own_temporary));
  }
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_EQ(contents(dir / "out"), "from the parent");
  EXPECT_EQ(writer.commit_and_wait(), 0);
  EXPECT_EQ(contents(dir / "out"), std::string(1u << 20, 'w'));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
}

// The process id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Which leftovers a replacement of "out" (or of a long name) removes: only
// regular files named as temporary files of that very target, in this
// scheme or the earlier one, whose writer has ended. Each case is a
// folder holding the target and the one file of the case.
TEST_P(FileReplacementTest, RemovesOnlyTheEndedWritersFilesOfItsTarget) {
  const pid_t ended = ended_process();
  const std::string dead = std::to_string(ended);
  const std::string live = "1";  // init: always there (EPERM for others is "running")
  // Two names that differ only past where their temporary names cut them.
  const std::string long_name = std::string(254, 'L') + "x";
  const std::string other_long = std::string(254, 'L') + "y";
  auto current = [](const std::string& target, pid_t pid) {
    return internal::temporary_name(target, pid, 0xabc, 255);
  };
  const std::string of_out = current("out", ended);
  struct Case {
    std::string target;
    std::string name;
    bool removed;
    enum { File, Folder, Link } kind = File;
  } cases[] = {
      {"out", of_out, true},
      {"out", ".out.tmp-" + dead + "-1f2e3d-7", true},  // the earlier scheme
      {long_name, current(long_name, ended), true},
      {"out", current("out", 1), false},
      {"out", ".out.tmp-" + live + "-1f2e3d-7", false},
      {"out", current("out.trace", ended), false},
      {"out", ".out.trace.tmp-" + dead + "-1f2e3d-7", false},
      {"out.trace", ".out.tmp-" + dead + "-1f2e3d-7", false},
      {long_name, current(other_long, ended), false},
      {"out", of_out + "x", false},
      {"out", of_out.substr(1), false},
      {"out", of_out.substr(0, of_out.size() - 3) + "ABC", false},
      {"out", ".out.tmp-" + dead + "-1f2e3d", false},
      {"out", ".out.tmp-" + dead + "-1f2e3g-7", false},
      {"out", ".out.tmp-0-1f2e3d-7", false},
      {"out", ".out.tmp-99999999999-1f2e3d-7", false},
      {"out", of_out, false, Case::Folder},
      {"out", of_out, false, Case::Link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_testing::ScratchDir dir;
    tarn_testing::write_file(dir / "linked", "the link's target");
    switch (c.kind) {
      case Case::File: tarn_testing::write_file(dir / c.name, "left behind"); break;
      case Case::Folder: fs::create_directory(dir / c.name); break;
      case Case::Link: fs::create_symlink("linked", dir / c.name); break;
    }
    ASSERT_TRUE(replace_file(dir / c.target, std::string_view("new")));
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
    EXPECT_EQ(contents(dir / "linked"), "the link's target");
    EXPECT_EQ(contents(dir / c.target), "new");
    EXPECT_EQ(entries_in(dir.path()), c.removed ? 2u : 3u);
  }
}

}  // namespace
}  // namespace tarn_support
