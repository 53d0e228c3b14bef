// kernel-compile run many times at once into one kernel cache, as the real
// binary with the fake SDK: every run succeeds and reports a whole, correct
// entry, and the cache ends with one entry per source and nothing else.
//
// Collisions are made certain rather than likely: in each round a first
// group of compiles is held by the fake SDK's barrier at the end of its
// build (so all of them have missed the cache and will publish), a second
// group is started, and the first is released, so that the first group
// publishes at once while the second looks the entry up, builds and
// publishes around them.
#include <gtest/gtest.h>

#include <elf.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "elf_writer.h"
#include "fake_sdk.h"
#include "process.h"
#include "toolchain.h"

namespace {

namespace fs = std::filesystem;
using tarn_testing::read_file;
using tarn_testing::write_file;

// A guard only: a run that never reaches the barrier fails the test after
// this long without an arrival instead of hanging it.
constexpr int arrival_timeout_ms = 60'000;

// One kernel: its source and the object the fake SDK extracts for it, with
// a symbol of its own so that a mixed-up entry shows.
struct Kernel {
  fs::path source;
  fs::path object_file;
  std::string object;
  std::string symbol;
};

class SharedKernelCache : public ::testing::Test {
 protected:
  void SetUp() override { tarn_elf_testing::write_fake_sdk(dir / "sdk", "{}"); }

  void add_kernels(int count) {
    for (int k = 0; k < count; ++k) {
      Kernel kernel;
      kernel.symbol = fmt::format("kernel_{}", k);
      tarn_elf_testing::ObjectWriter writer;
      auto text = writer.add_text(".text", std::string(8, '\0'));
      writer.add_symbol({.name = kernel.symbol, .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
      kernel.object = writer.build();
      kernel.object_file = dir / fmt::format("kernel{}.o", k);
      write_file(kernel.object_file, kernel.object);
      kernel.source = dir / fmt::format("kernel{}.cpp", k);
      write_file(kernel.source, fmt::format("kernel void kernel_{}() {{}}\n", k));
      kernels.push_back(std::move(kernel));
    }
  }

  // Starts kernel-compile of kernel `k` into `cache`, held at the barrier
  // when `barrier` is given; its output goes to files named after `run`.
  int start(int run, int k, const fs::path& cache, const fs::path* barrier) {
    tarn_testing::ProcessOptions options;
    options.cwd = dir.path();
    options.env = {{"FAKE_SDK_LOG", "/dev/null"},
                   {"FAKE_SDK_OBJECT", kernels[k].object_file.string()},
                   {"FAKE_SDK_BARRIER", barrier ? std::optional(barrier->string()) : std::nullopt},
                   {"FAKE_VELC_FAIL", std::nullopt},
                   {"FAKE_METADATA_FAIL", std::nullopt},
                   {"TARN_KERNEL_CACHE", cache.string()},
                   {"VELMOR_SDK_ENABLED", std::nullopt},
                   {"TARN_LOG", "warn"},
                   {"NO_COLOR", "1"}};
    return tarn_testing::start_process(
        {tarn_testing::cli_binary(), "kernel-compile", kernels[k].source.string(), "--sdk", (dir / "sdk").string()},
        options, out_path(run), err_path(run));
  }

  fs::path out_path(int run) const { return dir / fmt::format("run{}.out", run); }
  fs::path err_path(int run) const { return dir / fmt::format("run{}.err", run); }

  // One round of `runs` compiles of kernels 0, 1, ... in turn into a fresh
  // cache; the first half (rounded up) is held at the barrier. Checks every
  // run's status and lines and the cache left behind.
  // With `damage`, the cache holds a damaged entry for kernel 0 first
  // (`damage` makes it, given its path), and exactly one run warns that it
  // replaced it.
  void round(int runs, const std::string& name, const std::function<void(const fs::path&)>& damage = nullptr) {
    SCOPED_TRACE(name);
    const fs::path cache = dir / ("cache-" + name);
    if (damage) {
      fs::create_directories(cache);
      damage(cache / entry_name(0));
    }
    tarn_elf_testing::SdkBarrier barrier(dir / ("barrier-" + name));
    const int held = (runs + 1) / 2;
    std::vector<int> pids;
    for (int run = 0; run < held; ++run) pids.push_back(start(run, run % kernels.size(), cache, &barrier.folder()));
    const int arrived = barrier.wait_for(held, arrival_timeout_ms);
    for (int run = held; run < runs; ++run) pids.push_back(start(run, run % kernels.size(), cache, nullptr));
    barrier.release(held);
    std::vector<int> statuses;
    for (int pid : pids) statuses.push_back(tarn_testing::wait_process(pid));
    ASSERT_EQ(arrived, held) << "a held compile never reached the end of its build";

    // Each kernel's runs agree on one entry, which holds that kernel.
    std::map<int, fs::path> entries;
    std::vector<std::string> warnings;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(fmt::format("run {} of {}", run, runs));
      const Kernel& kernel = kernels[run % kernels.size()];
      EXPECT_EQ(statuses[run], 0) << read_file(err_path(run));
      EXPECT_EQ(read_file(err_path(run)), "");
      auto lines = tarn_testing::lines_of(tarn_testing::strip_timestamps(read_file(out_path(run))));
      if (!lines.empty() && lines[0].starts_with("  WARN ")) {
        warnings.push_back(lines[0]);
        lines.erase(lines.begin());
      }
      ASSERT_EQ(lines.size(), 5u) << read_file(out_path(run));
      ASSERT_TRUE(lines[0].starts_with("object=")) << lines[0];
      const fs::path object = lines[0].substr(7);
      const fs::path entry = object.parent_path();
      auto [known, fresh] = entries.emplace(run % kernels.size(), entry);
      EXPECT_EQ(known->second, entry) << "another entry for the same kernel";
      EXPECT_EQ(entry.parent_path(), cache);
      EXPECT_EQ(lines[1], "metadata=" + (entry / "kernel.json").string());
      tarn_elf::Sha256 hasher;
      hasher.update(kernel.object);
      EXPECT_EQ(lines[2], "sha256=" + tarn_elf::digest_hex(hasher.finish()));
      EXPECT_EQ(lines[3], "defined=" + kernel.symbol);
      EXPECT_EQ(lines[4], "relocations=[]");
    }
    if (damage) {
      ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(warnings, "\n"));
      EXPECT_TRUE(warnings[0].starts_with("  WARN replaced damaged kernel cache entry path=" +
                                          (cache / entry_name(0)).string() + " found="))
          << warnings[0];
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    std::set<std::string> expected_names;
    for (const auto& [k, entry] : entries) {
      expected_names.insert(entry.filename());
      std::set<std::string> files;
      for (const auto& item : fs::directory_iterator(entry)) files.insert(item.path().filename());
      EXPECT_EQ(files, (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o", "kernel.sha256"}));
      EXPECT_EQ(read_file(entry / "kernel.gp"), "kernel program");
      EXPECT_EQ(read_file(entry / "kernel.o"), kernels[k].object);
      EXPECT_EQ(read_file(entry / "kernel.json"), "{}");
    }
    std::set<std::string> found;
    for (const auto& item : fs::directory_iterator(cache)) found.insert(item.path().filename());
    EXPECT_EQ(found, expected_names) << "staging folders or entries left over";
  }

  // The name of kernel `k`'s entry (the same in every cache root), from
  // one compile into a cache of its own.
  std::string entry_name(int k) {
    if (!entry_names.contains(k)) {
      const int pid = start(-1 - k, k, dir / "probe-cache", nullptr);
      EXPECT_EQ(tarn_testing::wait_process(pid), 0);
      const std::string first = tarn_testing::lines_of(read_file(out_path(-1 - k))).at(0);
      entry_names[k] = fs::path(first.substr(7)).parent_path().filename();
    }
    return entry_names[k];
  }

  tarn_testing::ScratchDir dir;
  std::vector<Kernel> kernels;
  std::map<int, std::string> entry_names;
};

constexpr int run_counts[] = {2, 3, 4, 5, 8, 11, 16};
constexpr int rounds_per_count = 6;

TEST_F(SharedKernelCache, ConcurrentCompilesOfOneSource) {
  add_kernels(1);
  for (int runs : run_counts)
    for (int r = 0; r < rounds_per_count && !HasFatalFailure(); ++r) round(runs, fmt::format("{}x{}", runs, r));
}

TEST_F(SharedKernelCache, ConcurrentCompilesOfSeveralSources) {
  add_kernels(3);
  for (int runs : run_counts)
    for (int r = 0; r < rounds_per_count && !HasFatalFailure(); ++r) round(runs, fmt::format("{}x{}", runs, r));
}

}  // namespace

// A damaged entry that every run of a round finds: each rebuilds it, one
// replaces it (and says so), the others keep the entry that replaced it,
// and what the damaged entry pointed at outside the cache stays as it was.
TEST_F(SharedKernelCache, ConcurrentCompilesReplaceADamagedEntryOnce) {
  add_kernels(2);
  write_file(dir / "outside", "outside the cache");
  const auto outside_time = fs::last_write_time(dir / "outside");
  const std::function<void(const fs::path&)> damages[] = {
      [](const fs::path& entry) { write_file(entry, "not an entry"); },
      [&](const fs::path& entry) { fs::create_symlink(dir / "outside", entry); },
  };
  for (int runs : {2, 5, 16})
    for (std::size_t d = 0; d < std::size(damages) && !HasFatalFailure(); ++d)
      for (int r = 0; r < 3 && !HasFatalFailure(); ++r) round(runs, fmt::format("damaged{}-{}x{}", d, runs, r), damages[d]);
  EXPECT_EQ(read_file(dir / "outside"), "outside the cache");
  EXPECT_EQ(fs::last_write_time(dir / "outside"), outside_time);
}
