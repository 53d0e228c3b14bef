// The kernel toolchain: the SDK's compiler (velc) and object tool
// (vel-objdump) run as child processes, with every result kept in a
// content-addressed cache directory.
//
// The cache key is a SHA-256 over the target, the source's contents, the
// effective flags and the identity (canonical path, size, modification
// time) of both tools, so a changed source, flag list or SDK build gives a
// new entry, while the same kernel under another name or path reuses one.
// An entry is built in a hidden folder beside it and renamed into place
// only when every step succeeded. It is used when it is a folder (not a
// link) in which kernel.gp, kernel.o and kernel.json exist as regular
// files, the metadata parses as JSON, kernel.o still has the SHA-256
// recorded in kernel.sha256 and inspects cleanly; anything less is rebuilt
// and replaced. Any number of processes may compile into one cache at once:
// a complete entry that another put in place first is kept and used.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf_error.h"
#include "inspect.h"

namespace tarn_elf {

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lowercase hexadecimal digits.
std::string digest_hex(const Digest& digest);

struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output
  std::filesystem::path object;    // the device ELF object extracted from it
  std::filesystem::path metadata;  // the object tool's metadata

  // SHA-256 of the object file.
  std::expected<Digest, ElfError> digest() const;
  // inspect_object of the object file.
  std::expected<ObjectSummary, ElfError> inspect() const;
};

struct Toolchain {
  std::filesystem::path velc;
  std::filesystem::path vel_objdump;
  std::string target;

  // SDK/bin/velc, SDK/bin/vel-objdump, target "tarn21". Checks nothing.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // A complete artifact for `source` and `flags`, from the cache or freshly
  // built. `name` only labels the log events.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  std::span<const std::string> flags) const;

  // The artifact paths of the cache entry for `source` and `flags`, without
  // looking at the cache.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> flags) const;
};

// TARN_KERNEL_CACHE, else XDG_CACHE_HOME/tarn-stack/kernels, else
// HOME/.cache/tarn-stack/kernels, else TMPDIR (or /tmp)/tarn-stack-kernels.
// A variable set to the empty string counts as set.
std::filesystem::path kernel_cache_root();

// Feeds the tool's canonical path, size (u64 LE), and modification time
// since the epoch (seconds u64 LE, nanoseconds u32 LE) into `hasher`.
std::expected<void, ElfError> hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool);

// A child process: the program (started by path, never through a shell),
// its arguments after argv[0], and optionally a file descriptor that
// becomes its standard output. Standard input and error are inherited.
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int standard_output = -1;
};

// Runs `command` to completion. A start or wait failure is an Io error; an
// unsuccessful exit is the Tool error "<name> exited with <status>".
std::expected<void, ElfError> run(const ToolCommand& command, std::string_view name);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a
// core was dumped, for a waitpid status.
std::string exit_status_text(int wait_status);

}  // namespace tarn_elf
