// The toolchain against a fake SDK (fake_sdk.h): two shell scripts that
// record their argument vectors and produce a kernel program, a device
// object and metadata. Checks command lines, cache layout and key, cache hits and
// rebuilds, tool failures and the cache root.
#include "toolchain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "elf_writer.h"
#include "fake_sdk.h"
#include "log.h"
#include "process.h"
#include "toolchain_internal/cache_entry.h"

namespace tarn_elf {
namespace {

namespace fs = std::filesystem;
using tarn_testing::read_file;
using tarn_testing::write_file;

// Sets (or with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into `old_` before the variable changes, because the pointer from
  // `getenv` may go stale once `setenv` or `unsetenv` runs.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // Scopes on the same variable can nest: each puts back what it found, so an inner
  // `FAKE_VELC_FAIL` set to "1" returns to the unset state the fixture made.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive the object. The callers here pass string literals,
  // directly or through a case table.
  const char* name_;
  // nullopt means the variable was unset. An empty string means it was set but empty, and is
  // restored as such.
  std::optional<std::string> old_;
};

// Gives each test its own SDK, kernel source and cache root under one scratch folder, and points
// the environment there. The members set the environment while the fixture is constructed, before
// `SetUp` writes the files they name; their destructors restore it after the test.
class FakeSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces and both kinds of quote in the SDK path make any step that passes it unquoted through
    // a shell fail in every test of the fixture.
    sdk = scratch / "sdk with 'quotes' and \"more\"";
    tarn_elf_testing::write_fake_sdk(sdk, R"({"kernel": true})");
    tarn_elf_testing::ObjectWriter writer;
    auto text = writer.add_text(".text", std::string(8, '\0'));
    auto add = writer.add_symbol({.name = "add", .type = STT_FUNC, .section = static_cast<std::uint16_t>(text)});
    // No section is given, so "out" stays undefined; a later inspection of the object must list
    // "add" alone.
    auto out = writer.add_symbol({.name = "out"});
    writer.add_relocations(text, {{0, 5, out}, {4, 1, add}});
    object_bytes = writer.build();
    write_file(scratch / "kernel.o", object_bytes);
    source = scratch / "kernels dir" / "add.cpp";
    fs::create_directories(source.parent_path());
    write_file(source, "kernel void add() {}\n");
  }

  // One line per tool start, arguments joined by '|'. No log yet means no tool has run. The log
  // grows through the whole test, so tests compare its length before and after a step.
  std::vector<std::string> tool_runs() const {
    if (!fs::exists(log_path)) return {};
    return tarn_testing::lines_of(read_file(log_path));
  }

  // The cache key computed here from its definition.
  std::string expected_key(const std::string& contents, const std::vector<std::string>& flags) const {
    // Each text field ends in a zero byte, so neighbouring fields cannot run together: "ab" then
    // "c" differs from "a" then "bc". The byte is appended as a char because a literal "\0" would
    // append nothing.
    std::string bytes = std::string("tarn-stack-kernel-cache-v1") + '\0' + "tarn21" + '\0' + contents + '\0';
    bool optimised = false;
    for (const auto& flag : flags) optimised |= flag.rfind("-O", 0) == 0;
    // The default level goes before the caller's flags, as on the command line: {"-g", "-DX=1"}
    // contributes -O2, -g, -DX=1, while {"-g", "-O3"} contributes just its own two.
    if (!optimised) bytes += std::string("-O2") + '\0';
    for (const auto& flag : flags) bytes += flag + '\0';
    for (const char* tool : {"velc", "vel-objdump"}) {
      // Links are resolved first, so the key holds the path of the real tool and the size and time
      // below belong to that same file.
      fs::path canonical = fs::canonical(sdk / "bin" / tool);
      struct stat info;
      EXPECT_EQ(stat(canonical.c_str(), &info), 0);
      bytes += canonical.string();
      // Appends the lowest byte first whatever the host's byte order: 0x1234 with width 4 becomes
      // 34 12 00 00.
      auto little = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
      };
      little(static_cast<std::uint64_t>(info.st_size), 8);
      little(static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
      // Nanoseconds stay below 1,000,000,000, which fits in four bytes; size and seconds take
      // eight each.
      little(static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // Two lower-case digits per byte, zero-padded, so the 32-byte digest always gives a
    // 64-character folder name.
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
  }

  // The path velc was told to write: kernel.gp in a hidden staging folder
  // beside `entry`, named after its key.
  std::string staged_gp(const std::string& velc_run, const fs::path& entry) const {
    // The output path is the last argument of the run, so it follows the last '|'. The end of the
    // staging folder's name cannot be predicted, so callers check its shape here and insert the
    // returned path into the command line they expect.
    std::string gp = velc_run.substr(velc_run.rfind('|') + 1);
    fs::path folder = fs::path(gp).parent_path();
    EXPECT_EQ(fs::path(gp).filename(), "kernel.gp");
    // Sharing a parent folder keeps staging and entry on one file system, which a rename from one
    // to the other needs.
    EXPECT_EQ(folder.parent_path(), entry.parent_path());
    EXPECT_TRUE(folder.filename().string().starts_with("." + entry.filename().string() + ".tmp-")) << gp;
    return gp;
  }

  // Everything in the cache root: only complete entries, no staging folders.
  std::vector<std::string> cache_contents() const {
    std::vector<std::string> names;
    // The cache root need not exist until something is compiled; that counts as empty.
    if (!fs::exists(scratch / "cache")) return names;
    // The iterator also returns names that begin with a dot, so a staging folder left behind would
    // show up in the result.
    for (const auto& item : fs::directory_iterator(scratch / "cache")) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the log path and the environment values below are built from it
  // during construction, and it is destroyed after them.
  tarn_testing::ScratchDir scratch;
  fs::path sdk;
  fs::path source;
  std::string object_bytes;
  fs::path log_path = scratch / "tool-runs.log";
  ScopedEnv log_env{"FAKE_SDK_LOG", log_path.string()};
  ScopedEnv object_env{"FAKE_SDK_OBJECT", (scratch / "kernel.o").string()};
  // Keeps the tests out of the cache of the user who runs them.
  ScopedEnv cache_env{"TARN_KERNEL_CACHE", (scratch / "cache").string()};
  // Unset explicitly, so that a value inherited from the caller's environment cannot make the fake
  // compiler fail.
  ScopedEnv fail_env{"FAKE_VELC_FAIL", std::nullopt};
  ScopedEnv metadata_fail_env{"FAKE_METADATA_FAIL", std::nullopt};
};

TEST_F(FakeSdk, CompilesIntoTheCacheOnceThenReusesIt) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  EXPECT_EQ(toolchain.velc, sdk / "bin" / "velc");
  EXPECT_EQ(toolchain.vel_objdump, sdk / "bin" / "vel-objdump");
  EXPECT_EQ(toolchain.target, "tarn21");

  std::vector<std::string> flags = {"-g", "-DX=1"};
  auto artifact = toolchain.compile(source, "add", flags);
  ASSERT_TRUE(artifact) << artifact.error().display();
  // The key is computed apart from the toolchain, so a change in what goes into it, or in what
  // order, fails here instead of silently orphaning existing caches.
  fs::path entry = scratch / "cache" / expected_key("kernel void add() {}\n", flags);
  EXPECT_EQ(artifact->gp, entry / "kernel.gp");
  EXPECT_EQ(artifact->object, entry / "kernel.o");
  EXPECT_EQ(artifact->metadata, entry / "kernel.json");
  EXPECT_EQ(read_file(artifact->gp), "kernel program");
  EXPECT_EQ(read_file(artifact->object), object_bytes);
  EXPECT_EQ(read_file(artifact->metadata), "{\"kernel\": true}");
  // The digest record holds the hex SHA-256 of the object, not of the program or the metadata.
  EXPECT_EQ(read_file(entry / "kernel.sha256"), digest_hex(*artifact->digest()));
  EXPECT_EQ(cache_contents(), std::vector<std::string>{entry.filename()});
  // The entry has the permissions any new folder gets, readable by others
  // sharing the cache when the umask allows it.
  fs::create_directory(scratch / "plain folder");
  EXPECT_EQ(fs::status(entry).permissions(), fs::status(scratch / "plain folder").permissions());
  // Stops the test before the first run is indexed in an empty list.
  ASSERT_FALSE(tool_runs().empty());
  std::string gp = staged_gp(tool_runs()[0], entry);
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{
                             "velc|--target|tarn21|-O2|-g|-DX=1|" + source.string() + "|-o|" + gp,
                             "vel-objdump|extract|tarn21|" + gp,
                             "vel-objdump|metadata|tarn21|" + gp,
                         }));

  // Same source under another name and path: the same entry, no tool run.
  fs::path copy = scratch / "elsewhere.cpp";
  // The key covers the source's contents but neither its path nor the kernel name, so this copy
  // must hit.
  write_file(copy, read_file(source));
  auto again = toolchain.compile(copy, "other name", flags);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->object, artifact->object);
  EXPECT_EQ(tool_runs().size(), 3u);

  auto summary = again->inspect();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->defined_symbols, std::vector<std::string>{"add"});
  auto digest = again->digest();
  ASSERT_TRUE(digest);
  unsigned char expected[SHA256_DIGEST_LENGTH];
  // Recomputed from the bytes the fixture built, so the digest is checked against the object
  // itself and not against the record in the entry.
  SHA256(reinterpret_cast<const unsigned char*>(object_bytes.data()), object_bytes.size(), expected);
  EXPECT_EQ(std::memcmp(digest->data(), expected, 32), 0);
}

TEST_F(FakeSdk, FlagsShapeTheKeyAndTheCommandLine) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  std::vector<std::string> optimised = {"-O3", "-g"};
  std::vector<std::string> reversed = {"-g", "-O3"};
  // `cached_artifact` gives the paths an entry would have, without needing the entry to exist.
  auto first = toolchain.cached_artifact(source, optimised);
  auto second = toolchain.cached_artifact(source, reversed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->object.parent_path().filename(), expected_key("kernel void add() {}\n", optimised));
  // Flags are hashed in the order given: "-O3, -g" and "-g, -O3" get separate entries although
  // they hold the same flags.
  EXPECT_NE(first->object, second->object);

  ASSERT_TRUE(toolchain.compile(source, "add", optimised));
  EXPECT_EQ(tool_runs().at(0), "velc|--target|tarn21|-O3|-g|" + source.string() + "|-o|" +
                                   staged_gp(tool_runs().at(0), first->object.parent_path()));
}

TEST_F(FakeSdk, OddPathsAndFlagsPassAsSingleArguments) {
  fs::path odd_dir = scratch / "dir with spaces";
  fs::create_directories(odd_dir);
  // The file name starts with a dash and is passed relative to the working folder, so it reaches
  // the compiler looking like an option. It must still arrive unchanged, as one argument.
  write_file(odd_dir / "-odd 'name' \"x\".cpp", "kernel");
  fs::path previous = fs::current_path();
  fs::current_path(odd_dir);
  // The first flag has a space and quotes inside a single element; "--" and "-" must pass through
  // without being interpreted on the way.
  std::vector<std::string> flags = {"-D NAME=\"a b\"", "--", "-"};
  auto artifact = Toolchain::from_sdk(sdk).compile("-odd 'name' \"x\".cpp", "odd", flags);
  // The working folder belongs to the whole process, so it is restored before the assertion, which
  // would leave the function on failure.
  fs::current_path(previous);
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_EQ(tool_runs().at(0), "velc|--target|tarn21|-O2|-D NAME=\"a b\"|--|-|-odd 'name' \"x\".cpp|-o|" +
                                   staged_gp(tool_runs().at(0), artifact->object.parent_path()));
}

TEST_F(FakeSdk, ChangedToolsMakeANewEntry) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  auto first = toolchain.compile(source, "add", {});
  ASSERT_TRUE(first) << first.error().display();
  // Touch velc: a new modification time, a new key, a new compilation.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  ASSERT_EQ(utimensat(AT_FDCWD, toolchain.velc.c_str(), times, 0), 0);
  auto second = toolchain.compile(source, "add", {});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->object.parent_path(), first->object.parent_path());
  EXPECT_EQ(second->object.parent_path().filename(), expected_key("kernel void add() {}\n", {}));
  // Three runs for each of the two compilations: a changed tool means a full rebuild, not a
  // partial one.
  EXPECT_EQ(tool_runs().size(), 6u);
  // Same time, another size.
  std::ofstream(toolchain.velc, std::ios::app) << "# longer\n";
  // Appending changed the modification time, so it is set back; the size is then the one part of
  // the key that differs from the second entry.
  ASSERT_EQ(utimensat(AT_FDCWD, toolchain.velc.c_str(), times, 0), 0);
  auto third = toolchain.cached_artifact(source, {});
  ASSERT_TRUE(third);
  EXPECT_NE(third->object, second->object);
}

TEST_F(FakeSdk, DamagedEntriesAreRebuiltWhole) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  auto first = toolchain.compile(source, "add", {});
  ASSERT_TRUE(first) << first.error().display();
  const fs::path entry = first->object.parent_path();
  const std::string record = read_file(entry / "kernel.sha256");
  // The cases run in order on the same entry: each damages what the previous round rebuilt, so a
  // round that left the entry incomplete would also disturb the next.
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"metadata removed", [&] { fs::remove(first->metadata); }},
      {"metadata empty", [&] { write_file(first->metadata, ""); }},
      {"metadata cut off", [&] { write_file(first->metadata, "{\"kernel\": tr"); }},
      {"program removed", [&] { fs::remove(first->gp); }},
      {"object replaced by a folder", [&] {
         fs::remove(first->object);
         fs::create_directory(first->object);
       }},
      {"object changed but still an object", [&] { write_file(first->object, object_bytes + '\0'); }},
      {"digest record removed", [&] { fs::remove(entry / "kernel.sha256"); }},
      {"digest record wrong", [&] { write_file(entry / "kernel.sha256", std::string(64, '0')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const std::size_t runs = tool_runs().size();
    auto rebuilt = toolchain.compile(source, "add", {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    EXPECT_EQ(rebuilt->object, first->object);
    // One missing or wrong file is enough to run all three tools again; intact files of a damaged
    // entry are not reused.
    EXPECT_EQ(tool_runs().size(), runs + 3);
    EXPECT_EQ(read_file(rebuilt->gp), "kernel program");
    EXPECT_EQ(read_file(rebuilt->object), object_bytes);
    EXPECT_EQ(read_file(rebuilt->metadata), "{\"kernel\": true}");
    EXPECT_EQ(read_file(entry / "kernel.sha256"), record);
    // Neither the staging folder nor the damaged entry that was replaced may stay behind under
    // another name.
    EXPECT_EQ(cache_contents(), std::vector<std::string>{entry.filename()});
    // And whole again: the next compile is a hit.
    ASSERT_TRUE(toolchain.compile(source, "add", {}));
    EXPECT_EQ(tool_runs().size(), runs + 3);
  }
}

// Records the WARN events of tarn_elf while it lives.
class WarningsRecorded : public tarn_log::Sink {
 public:
  // The lines live with the caller because the logger takes ownership of the sink. The vector must
  // outlive the installed sink.
  explicit WarningsRecorded(std::vector<std::string>& lines) : lines_(lines) {}
  void write(const tarn_log::Event& event) override {
    std::string line = fmt::format("{} {}:", tarn_log::level_name(event.level), event.message);
    // Fields follow in event order, so a line reads "WARN message: path=... found=...".
    for (const auto& field : event.fields) line += fmt::format(" {}={}", field.name, tarn_log::format_value(field));
    lines_.push_back(std::move(line));
  }

 private:
  std::vector<std::string>& lines_;
};

// What a path outside the cache is: its type, its bytes (a file's) or its
// listing (a folder's), and its modification time, links not followed.
std::string outside_state(const fs::path& path) {
  // The access time is left out of the result, since this function's own reads may change it. The
  // modification time is included so that rewriting a file with identical bytes is still noticed.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return "missing";
  std::string state = fmt::format("mode={:o} mtime={}.{}", info.st_mode, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  if (S_ISREG(info.st_mode)) state += " bytes=" + read_file(path);
  // Descends into subfolders in whatever order the system lists them. The text is meant for
  // comparing one path with itself at two moments, not two different folders.
  if (S_ISDIR(info.st_mode))
    for (const auto& item : fs::directory_iterator(path)) state += " [" + item.path().filename().string() + " " +
                                                                   outside_state(item.path()) + "]";
  return state;
}

// An entry whose name holds no folder (a file, a link out of the cache,
// dangling or to something that looks like an entry) is a miss: it is
// rebuilt in its place, with a warning saying what was there, and nothing
// outside the cache is read as the entry or touched. The same where names
// cannot be exchanged in one step (the damaged one is removed first).
TEST_F(FakeSdk, AnEntryThatIsNoFolderIsRebuiltAndNothingOutsideIsTouched) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  auto made = toolchain.compile(source, "add", {});
  ASSERT_TRUE(made) << made.error().display();
  const fs::path entry = made->object.parent_path();
  const fs::path outside = scratch / "outside";
  // A plausible entry outside the cache: the same files, its own record.
  fs::create_directories(outside);
  fs::copy(entry, outside / "entry");
  // Only the program differs; object, metadata and digest record still agree with each other. Code
  // that followed a link here would find a valid-looking entry and return this text instead of
  // "kernel program".
  write_file(outside / "entry" / "kernel.gp", "a program from elsewhere");
  write_file(outside / "file", "a file from elsewhere");
  // Frees the entry's name, so that each case can put something else there.
  fs::remove_all(entry);
  struct Case {
    const char* what;
    std::function<void()> damage;
    // The text expected after "found=" in the warning; empty where no warning is expected.
    std::string found;
  } cases[] = {
      {"plain file", [&] { write_file(entry, "not an entry"); }, "regular file"},
      {"dangling link", [&] { fs::create_symlink(scratch / "nowhere", entry); },
       "symbolic link to " + (scratch / "nowhere").string()},
      {"link to an entry outside", [&] { fs::create_symlink(outside / "entry", entry); },
       "symbolic link to " + (outside / "entry").string()},
      {"link to a file outside", [&] { fs::create_symlink(outside / "file", entry); },
       "symbolic link to " + (outside / "file").string()},
      {"folder whose object links outside", [&] {
         fs::create_directory(entry);
         for (const char* name : {"kernel.gp", "kernel.json", "kernel.sha256"}) fs::copy(outside / "entry" / name, entry / name);
         // Followed through the link, the object matches the copied digest record. The entry must
         // therefore be refused because the object is a link, not because of its bytes.
         fs::create_symlink(outside / "entry" / "kernel.o", entry / "kernel.o");
       }, ""},
  };
  const std::string before = outside_state(outside);
  for (bool exchange : {true, false}) {
    // This switch outlives the loop round, so it is turned off again after the loop for the tests
    // that follow.
    toolchain_internal::refuse_rename_exchange(!exchange);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, exchange ? "" : ", no exchange"));
      c.damage();
      const std::size_t runs = tool_runs().size();
      std::vector<std::string> warnings;
      tarn_log::install(std::make_unique<WarningsRecorded>(warnings), *tarn_log::Filter::parse("warn"));
      auto rebuilt = toolchain.compile(source, "add", {});
      // Removed before any assertion can leave the loop body, because the sink refers to
      // `warnings`, which dies with this round.
      tarn_log::install(nullptr, tarn_log::Filter{});
      ASSERT_TRUE(rebuilt) << rebuilt.error().display();
      EXPECT_EQ(tool_runs().size(), runs + 3);
      EXPECT_EQ(rebuilt->object, made->object);
      // `symlink_status` does not follow links, so a surviving link to a folder would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry)));
      for (const fs::path& file : {rebuilt->gp, rebuilt->object, rebuilt->metadata})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
      EXPECT_EQ(read_file(rebuilt->gp), "kernel program");
      EXPECT_EQ(read_file(rebuilt->object), object_bytes);
      if (c.found.empty())
        EXPECT_EQ(warnings, std::vector<std::string>{});
      else
        EXPECT_EQ(warnings, std::vector<std::string>{"WARN replaced damaged kernel cache entry: path=" +
                                                     entry.string() + " found=" + c.found});
      EXPECT_EQ(cache_contents(), std::vector<std::string>{entry.filename()});
      EXPECT_EQ(outside_state(outside), before);
      // Writing through the dangling link would have created its target.
      EXPECT_EQ(outside_state(scratch / "nowhere"), "missing");
      ASSERT_TRUE(toolchain.compile(source, "add", {}));
      EXPECT_EQ(tool_runs().size(), runs + 3) << "whole again";
      // The next case creates a file, link or folder at this name, which must be free by then.
      fs::remove_all(entry);
    }
  }
  toolchain_internal::refuse_rename_exchange(false);
}

TEST_F(FakeSdk, AFailedCompileLeavesNoEntryBehind) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  const fs::path entry = toolchain.cached_artifact(source, {})->object.parent_path();
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
    std::string error;
    // Tools started by the failing compile, the failing one included: 1 when the compiler stops
    // it, 3 when the fault shows at the metadata step or in the extracted object.
    std::size_t runs;
  } cases[] = {
      {"compiler fails", "FAKE_VELC_FAIL", "1", "tool failed: velc exited with exit status: 1", 1},
      {"metadata step fails", "FAKE_METADATA_FAIL", "3", "tool failed: vel-objdump metadata exited with exit status: 3",
       3},
      {"metadata step writes no JSON", "FAKE_METADATA_FAIL", "0", "tool failed: vel-objdump metadata wrote no JSON", 3},
      {"extracted object is not one", "FAKE_SDK_OBJECT", nullptr, "link error: kernel object is not little-endian ELF32",
       3},
  };
  write_file(scratch / "not-an-object", "not an object");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool with_old_entry : {false, true}) {
      // A failed rebuild leaves an older damaged entry as it was.
      if (with_old_entry) {
        // This compile logs three runs of its own, so the baseline count is taken after it.
        ASSERT_TRUE(toolchain.compile(source, "add", {}));
        fs::remove(entry / "kernel.json");
      }
      const std::size_t runs = tool_runs().size();
      {
        // The inner block limits the fault to one compile. On leaving it the fixture's value
        // returns, so the rebuild below finds a working SDK. A null value stands for the path of
        // the bad object, known only at run time.
        ScopedEnv fail(c.variable, c.value ? c.value : (scratch / "not-an-object").string());
        auto failed = toolchain.compile(source, "add", {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.error);
      }
      EXPECT_EQ(tool_runs().size(), runs + c.runs);
      if (with_old_entry) {
        // The damaged entry is neither removed nor replaced unless a complete new one is ready.
        EXPECT_EQ(cache_contents(), std::vector<std::string>{entry.filename()});
        EXPECT_FALSE(fs::exists(entry / "kernel.json"));
      } else {
        EXPECT_EQ(cache_contents(), std::vector<std::string>{});
      }
      // The next compile, with the SDK working again, runs every tool.
      auto rebuilt = toolchain.compile(source, "add", {});
      ASSERT_TRUE(rebuilt) << rebuilt.error().display();
      // For the compiler failure this is runs + 1 + 3: nothing produced by the failed attempt is
      // reused.
      EXPECT_EQ(tool_runs().size(), runs + c.runs + 3);
      EXPECT_EQ(read_file(rebuilt->metadata), "{\"kernel\": true}");
      fs::remove_all(entry);
    }
  }
}

TEST_F(FakeSdk, FailuresOfToolsAndFiles) {
  Toolchain toolchain = Toolchain::from_sdk(sdk);
  {
    ScopedEnv fail("FAKE_VELC_FAIL", "1");
    auto failed = toolchain.compile(source, "add", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "tool failed: velc exited with exit status: 1");
    // A tool failure is fully described by its exit status, while the I/O errors below carry the
    // system's error as cause.
    EXPECT_EQ(failed.error().cause, nullptr);
    EXPECT_EQ(tool_runs().size(), 1u) << "nothing runs after a failing compiler";
  }
  auto missing_source = toolchain.compile(scratch / "missing.cpp", "x", {});
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(missing_source.error().display(), "I/O error: No such file or directory (os error 2)");
  ASSERT_TRUE(missing_source.error().cause);
  EXPECT_EQ(missing_source.error().cause->text, "No such file or directory (os error 2)");

  // An SDK that is not there fails before the cache is looked at, even
  // when an entry for the source exists.
  ASSERT_TRUE(toolchain.compile(source, "add", {}));
  auto nowhere = Toolchain::from_sdk(scratch / "no-sdk").compile(source, "add", {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ElfErrorKind::Io);
  EXPECT_EQ(nowhere.error().display(), "I/O error: No such file or directory (os error 2)");

  // A tool that cannot be started.
  fs::permissions(toolchain.velc, fs::perms::owner_read);
  // The permissions were just reduced to owner read, so no execute bit is left and starting the
  // file fails, even for root. That is an I/O error, distinct from a tool that ran and exited
  // badly.
  auto result = run({toolchain.velc, {}}, "velc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ElfErrorKind::Io);
}

// Putting an entry in place is the cache's own step: its failure names the
// entry, with the system's error as cause (here the staging folder went
// away before it was renamed).
TEST(StagingFolder, AFailedPublicationNamesTheEntry) {
  tarn_testing::ScratchDir dir;
  const fs::path entry = dir / "0123abcd";
  auto staging = toolchain_internal::StagingFolder::create(entry);
  ASSERT_TRUE(staging) << staging.error().display();
  // Makes the later rename fail with "No such file or directory", without needing special
  // permissions or a full disk.
  fs::remove_all(staging->path());
  auto published = staging->publish(entry);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind, ElfErrorKind::Io);
  EXPECT_EQ(published.error().display(), "I/O error: cannot put kernel cache entry " + entry.string() + " in place");
  ASSERT_TRUE(published.error().cause);
  EXPECT_EQ(published.error().cause->text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(entry));
}

TEST(RunTool, ExitStatusTexts) {
  // The shell replaces $$ with its own process number and so kills itself. The last argument of
  // `run` is the name used in messages, not the program started; below, the same shell is reported
  // as "velc".
  auto killed = run({"/bin/sh", {"-c", "kill -9 $$"}}, "sh");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().display(), "tool failed: sh exited with signal: 9 (SIGKILL)");
  auto exited = run({"/bin/sh", {"-c", "exit 3"}}, "velc");
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().display(), "tool failed: velc exited with exit status: 3");
  EXPECT_TRUE(run({"/bin/sh", {"-c", "exit 0"}}, "sh"));
  // Wait statuses: signal number in the low 7 bits, 0x80 for a core dump.
  EXPECT_EQ(exit_status_text(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(exit_status_text(6), "signal: 6 (SIGABRT)");
  // A signal without a known name is reported by number alone.
  EXPECT_EQ(exit_status_text(40), "signal: 40");
  // A normal exit keeps its code in the second byte: 2 << 8 is 512, with the low 7 bits zero.
  EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
}

TEST(KernelCacheRoot, FirstSetVariableWins) {
  using V = std::optional<std::string>;
  // nullopt leaves a variable unset; "" sets it to nothing, which still counts as set. An empty
  // `TARN_KERNEL_CACHE` therefore wins with an empty root, and an empty `XDG_CACHE_HOME` gives the
  // relative path tarn-stack/kernels.
  struct Case {
    V cache, xdg, home, tmpdir;
    std::string expected;
  } cases[] = {
      {"/c", "/x", "/h", "/t", "/c"},
      {"", "/x", "/h", "/t", ""},
      {std::nullopt, "/x", "/h", "/t", "/x/tarn-stack/kernels"},
      {std::nullopt, "", "/h", "/t", "tarn-stack/kernels"},
      {std::nullopt, std::nullopt, "/home/u", "/t", "/home/u/.cache/tarn-stack/kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/tarn-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/tarn-stack-kernels"},
  };
  for (const Case& c : cases) {
    // All four variables are set or unset in every round, so the environment of the machine
    // running the test cannot decide the result.
    ScopedEnv cache("TARN_KERNEL_CACHE", c.cache), xdg("XDG_CACHE_HOME", c.xdg), home("HOME", c.home),
        tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(kernel_cache_root().string(), c.expected);
  }
}

}  // namespace
}  // namespace tarn_elf
