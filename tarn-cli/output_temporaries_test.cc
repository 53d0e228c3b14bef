// What profile-export and profile-render leave beside their output, run as
// the real binary: nothing when they are killed half way through writing
// (the old output, if any, as it was), and outputs named with up to the
// 255 bytes a folder allows written like any other.
//
// Two ways of killing: SIGKILL once the process has written a few hundred
// MB (watched in /proc/PID/io), and, for writers too quick to catch that
// way, a file-size limit whose signal (SIGXFSZ, not ignored) ends the
// process at the write that crosses it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarn_testing::read_file;
using tarn_testing::write_file;

// 300 000 samples: an 86 MB report, whose trace-event export is 89 MB, so
// a writer killed after 40 MB is killed half way. (Every test runs in a
// process of its own and writes the report again: larger ones cost seconds.)
constexpr const char* fixture_samples = "300000";
constexpr std::uint64_t kill_after_bytes = 40u << 20;

// The reports, written once for the whole suite: a large one and a small one.
class OutputTemporaries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new tarn_testing::ScratchDir;
    auto made = tarn_testing::run_process(
        {TARN_PROFILE_FIXTURES, "--bench", (shared_->path() / "big.tpr").string(), fixture_samples, "64"});
    ASSERT_EQ(made.status, 0) << made.err;
    made = tarn_testing::run_process({TARN_PROFILE_FIXTURES, "--bench", (shared_->path() / "small.tpr").string(), "2000", "4"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    fs::create_symlink(shared_->path() / "big.tpr", dir / "big.tpr");
    fs::create_symlink(shared_->path() / "small.tpr", dir / "small.tpr");
  }

  // Every name in the folder with what it holds: a link its target, a
  // small file its bytes, a large one its size and a hash of its bytes.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::directory_iterator(dir.path())) {
      std::string& held = found[item.path().filename()];
      if (fs::is_symlink(item.symlink_status())) {
        held = "-> " + fs::read_symlink(item.path()).string();
        continue;
      }
      held = read_file(item.path());
      if (held.size() > 100) held = fmt::format("{} bytes, hash {:x}", held.size(), std::hash<std::string>{}(held));
    }
    return found;
  }

  tarn_testing::ProcessOptions options() const {
    return {.env = {{"TARN_LOG", "off"}, {"NO_COLOR", "1"}}, .cwd = dir.path()};
  }

  static inline tarn_testing::ScratchDir* shared_ = nullptr;
  tarn_testing::ScratchDir dir;
};

// Bytes the process has written so far: what reached storage, or (on a
// file system in memory, which reports none) what it passed to write.
std::uint64_t bytes_written(int pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::uint64_t most = 0;
  std::string name;
  std::uint64_t value;
  while (io >> name >> value)
    if (name == "wchar:" || name == "write_bytes:") most = std::max(most, value);
  return most;
}

// Starts `arguments`, kills it with SIGKILL once it has written `bytes`,
// and returns its status (128 + 9 when it was killed, as it must be).
int kill_after(const std::vector<std::string>& arguments, const tarn_testing::ProcessOptions& options,
               std::uint64_t bytes, const fs::path& logs) {
  std::vector<std::string> argv = {tarn_testing::cli_binary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int pid = tarn_testing::start_process(argv, options, logs / "out", logs / "err");
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (bytes_written(pid) >= bytes) {
      ::kill(pid, SIGKILL);
      return tarn_testing::wait_process(pid);
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

TEST_F(OutputTemporaries, AnExportKilledHalfWayLeavesNothing) {
  const tarn_testing::ScratchDir logs;
  for (bool with_old_output : {false, true}) {
    SCOPED_TRACE(with_old_output ? "over an old output" : "a new output");
    if (with_old_output) write_file(dir / "out.json", "the old export");
    const auto before = folder();
    const int status = kill_after({"profile-export", "big.tpr", "-o", "out.json", "--format", "trace-json"},
                                  options(), kill_after_bytes, logs.path());
    EXPECT_EQ(status, 128 + SIGKILL) << "the export ended before it had written "
                                     << kill_after_bytes << " bytes";
    EXPECT_EQ(folder(), before);
  }
}

// Runs `arguments` under a file-size limit of `limit` bytes with SIGXFSZ
// left to end the process (and no core dump).
tarn_testing::ProcessResult run_limited(const std::vector<std::string>& arguments,
                                        const tarn_testing::ProcessOptions& options, std::uint64_t limit) {
  std::vector<std::string> argv = {"/bin/sh", "-c", fmt::format("ulimit -c 0; ulimit -f {}; exec \"$@\"", limit / 512),
                                   "sh", tarn_testing::cli_binary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return tarn_testing::run_process(argv, options);
}

TEST_F(OutputTemporaries, WritersEndedByASignalLeaveNothingOrWhatTheNextRunRemoves) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    // SQLite opens the file by name: a killed SQLite export leaves it
    // named, until the next export to the same output.
    bool leaves_a_named_file;
  } cases[] = {
      {"trace-json", {"profile-export", "big.tpr", "-o", "out", "--format", "trace-json"}, false},
      {"render", {"profile-render", "big.tpr", "-o", "out"}, false},
      {"sqlite", {"profile-export", "big.tpr", "-o", "out", "--format", "sqlite"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "out", "the old output");
    const auto before = folder();
    auto ended = run_limited(c.arguments, options(), 4u << 20);
    EXPECT_EQ(ended.status, 128 + SIGXFSZ) << ended.err;
    auto after = folder();
    if (c.leaves_a_named_file) {
      ASSERT_EQ(after.size(), before.size() + 1);
      for (const auto& [name, bytes] : before) after.erase(name);
      EXPECT_TRUE(after.begin()->first.starts_with(".out.tmp-")) << after.begin()->first;
      // The next export to that output (a quick one: its filter selects
      // nothing) removes it.
      auto next = tarn_testing::run_cli({"profile-export", "big.tpr", "-o", "out", "--format", "sqlite", "--tile", "9999"},
                                        options());
      EXPECT_EQ(next.status, 0) << next.err;
      after = folder();
      EXPECT_EQ(after.size(), before.size());
      EXPECT_TRUE(after.contains("out"));
    } else {
      EXPECT_EQ(after, before);
    }
    fs::remove(dir / "out");
  }
}

// Output names of 250 and 255 bytes (the temporary name would add some 25
// to them): each is written, byte for byte as under a short name, and
// leaves nothing else.
TEST_F(OutputTemporaries, OutputNamesUpToTheLimit) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"render", {"profile-render", "small.tpr", "-o"}},
      {"trace-json", {"profile-export", "small.tpr", "--format", "trace-json", "-o"}},
      {"sqlite", {"profile-export", "small.tpr", "--format", "sqlite", "-o"}},
      {"folded", {"profile-export", "small.tpr", "--format", "folded", "-o"}},
  };
  for (const Case& c : cases) {
    auto run = [&](const std::string& output) {
      std::vector<std::string> arguments = c.arguments;
      arguments.push_back(output);
      return tarn_testing::run_cli(arguments, options());
    };
    ASSERT_EQ(run("short").status, 0);
    const std::string expected = read_file(dir / "short");
    fs::remove(dir / "short");
    for (std::size_t size : {250u, 255u}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", c.what, size));
      const std::string name = std::string(size - 4, 'n') + ".out";
      const auto before = folder();
      auto written = run(name);
      EXPECT_EQ(written.status, 0) << written.err;
      EXPECT_EQ(written.err, "");
      ASSERT_TRUE(fs::exists(dir / name));
      EXPECT_TRUE(read_file(dir / name) == expected) << "differs from the output under a short name";
      auto after = folder();
      after.erase(name);
      EXPECT_EQ(after, before);
      fs::remove(dir / name);
    }
  }
}

}  // namespace
