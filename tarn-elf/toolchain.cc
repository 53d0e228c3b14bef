// Toolchain: cache key, cache lookup, and the three tool runs that fill an
// entry (velc, vel-objdump extract, vel-objdump metadata).
//
// An entry is built in a staging folder beside it and put in place only
// when every tool succeeded, the metadata parses as JSON and the object
// inspected cleanly, so a failed or interrupted compile never leaves a half
// entry under the key (toolchain_internal/cache_entry.h says how it is put
// in place when others compile the same kernel at the same time).
// Each entry records the SHA-256 of its object (kernel.sha256); a lookup
// uses an entry only when its files are all there, its metadata parses as
// JSON and its object still has the recorded digest, and rebuilds it
// otherwise.
#include "toolchain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "file_io.h"
#include "file_replacement.h"
#include "toolchain_internal/cache_entry.h"

// Turns a kernel source into compiler output, device object and metadata, or finds an earlier
// result under a hash of the inputs. compile gets the entry's paths from cached_artifact, returns
// them when is_complete_entry accepts the folder, and otherwise runs the tools inside a
// StagingFolder. Each step reads what an earlier one wrote, so the order is fixed: velc,
// extraction, metadata, checks, digest file, publication. Failures travel as ElfError values, and
// an early return drops the staging folder with its contents.
extern char** environ;

namespace tarn_elf {
namespace {

using toolchain_internal::artifact_in;
using toolchain_internal::digest_file_name;
using toolchain_internal::is_complete_entry;
using toolchain_internal::sha256_of;
using toolchain_internal::StagingFolder;

constexpr const char* target_name = "tarn_elf";

std::expected<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error()));
  return std::move(*bytes);
}

// Creates or truncates `path` for a tool's standard output.
std::expected<int, ElfError> create_output(const std::filesystem::path& path) {
  // Close-on-exec keeps this descriptor out of the tool; the copy that run makes with dup2 loses
  // the flag and stays open as the tool's standard output.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ElfError::io(errno));
  return fd;
}

// A prefix test, so "-O0" and "-O3" both count. The cache key and the velc command line both rely
// on it and must agree on when "-O2" is added.
bool has_optimisation_flag(std::span<const std::string> flags) {
  for (const std::string& flag : flags)
    if (flag.starts_with("-O")) return true;
  return false;
}

// Shifting instead of copying memory gives the same bytes on every host: 258 becomes 02 01 and six
// zero bytes.
void put_u64(Sha256& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void put_u32(Sha256& hasher, std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

// Runs one tool whose standard output goes to `output`, a file created or
// truncated first.
std::expected<void, ElfError> run_into(const std::filesystem::path& program, std::vector<std::string> arguments,
                                       const std::filesystem::path& output, std::string_view name) {
  auto fd = create_output(output);
  if (!fd) return std::unexpected(fd.error());
  // run returns only after the tool has ended, so the file has its whole output by then; our
  // descriptor is closed whether or not the tool succeeded.
  auto result = run({program, std::move(arguments), *fd}, name);
  ::close(*fd);
  return result;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; the destructor lives in this file too
// because unique_ptr needs the complete type to delete it.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

// Ends the computation: the context takes no more updates afterwards, so each Sha256 object yields
// one digest.
Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

std::string digest_hex(const Digest& digest) {
  std::string text;
  text.reserve(64);
  // The two-digit width keeps leading zeros, so byte 10 gives "0a" and 32 bytes always give 64
  // digits. This exact text names the entry folder and is what is_complete_entry compares with the
  // digest file.
  for (std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

std::expected<Digest, ElfError> KernelArtifact::digest() const {
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_of(*bytes);
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "velc", sdk / "bin" / "vel-objdump", "tarn21"};
}

// The environment is read on each call, so a changed variable moves the cache from the next lookup
// on.
std::filesystem::path kernel_cache_root() {
  if (const char* root = std::getenv("TARN_KERNEL_CACHE")) return std::filesystem::path(root);
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(xdg) / "tarn-stack" / "kernels";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".cache" / "tarn-stack" / "kernels";
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary ? temporary : "/tmp") / "tarn-stack-kernels";
}

std::expected<void, ElfError> hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool) {
  std::error_code error;
  // Resolving links first gives one identity to a tool reached through several links, and a new
  // one when a link is pointed at another build.
  std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) return std::unexpected(ElfError::io(error.value()));
  struct stat info;
  if (::stat(canonical.c_str(), &info) != 0) return std::unexpected(ElfError::io(errno));
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  // A modification time before the epoch is hashed as 0 seconds and 0 nanoseconds, since the
  // unsigned fields cannot hold a negative value.
  if (info.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  hasher.update(canonical.native());
  put_u64(hasher, static_cast<std::uint64_t>(info.st_size));
  put_u64(hasher, seconds);
  put_u32(hasher, nanoseconds);
  return {};
}

// The order of the updates and their separators defines the key, so changing either makes existing
// entries unreachable. The source must be readable and both tools must exist even when the entry
// is already cached.
std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  auto contents = read_file(source);
  if (!contents) return std::unexpected(contents.error());
  // The length is given because a string_view built from "\0" alone would stop at the zero byte
  // and be empty.
  const std::string_view zero("\0", 1);
  Sha256 hasher;
  hasher.update("tarn-stack-kernel-cache-v1");
  hasher.update(zero);
  hasher.update(target);
  hasher.update(zero);
  hasher.update(*contents);
  hasher.update(zero);
  // Hashes the default where compile puts it, before the caller's flags. No flags and {"-O2"}
  // therefore share an entry, as do {"-g"} and {"-O2", "-g"}, while {"-g", "-O2"} has its own.
  if (!has_optimisation_flag(flags)) {
    hasher.update("-O2");
    hasher.update(zero);
  }
  // The zero after each flag keeps the list's boundaries: {"-a", "b"} and {"-ab"} would otherwise
  // feed the same bytes.
  for (const std::string& flag : flags) {
    hasher.update(flag);
    hasher.update(zero);
  }
  if (auto hashed = hash_tool_identity(hasher, velc); !hashed) return std::unexpected(hashed.error());
  if (auto hashed = hash_tool_identity(hasher, vel_objdump); !hashed) return std::unexpected(hashed.error());
  std::filesystem::path entry = kernel_cache_root() / digest_hex(hasher.finish());
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, std::string_view name,
                                                           std::span<const std::string> flags) const {
  auto artifact = cached_artifact(source, flags);
  if (!artifact) return std::unexpected(artifact.error());
  const std::filesystem::path entry = artifact->object.parent_path();
  // A hit costs a full read of the object, its SHA-256 and an inspection, but starts no tool.
  if (is_complete_entry(entry)) {
    tarn_log::emit(tarn_log::Level::Debug, target_name, "using cached kernel artifact",
                   {tarn_log::display("source", source.string()), tarn_log::display("name", std::string(name))});
    return artifact;
  }

  tarn_log::emit(tarn_log::Level::Info, target_name, "compiling kernel",
                 {tarn_log::display("source", source.string()), tarn_log::display("name", std::string(name)),
                  tarn_log::display("target", target)});
  auto staging = StagingFolder::create(entry);
  if (!staging) return std::unexpected(staging.error());
  // The tools write only to these staged paths; the paths in artifact, which the caller gets, hold
  // the result once publish has succeeded.
  const KernelArtifact staged = artifact_in(staging->path());

  // With no flags the command is velc --target TARGET -O2 SOURCE -o STAGING/kernel.gp. The
  // caller's flags go between the default and the source.
  std::vector<std::string> arguments = {"--target", target};
  if (!has_optimisation_flag(flags)) arguments.push_back("-O2");
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  arguments.push_back(source.string());
  arguments.push_back("-o");
  arguments.push_back(staged.gp.string());
  if (auto compiled = run({velc, std::move(arguments)}, "velc"); !compiled) return std::unexpected(compiled.error());

  if (auto extracted = run_into(vel_objdump, {"extract", target, staged.gp.string()}, staged.object,
                                "vel-objdump extract");
      !extracted)
    return std::unexpected(extracted.error());
  if (auto described = run_into(vel_objdump, {"metadata", target, staged.gp.string()}, staged.metadata,
                                "vel-objdump metadata");
      !described)
    return std::unexpected(described.error());
  // An entry whose metadata does not parse would never be used: say so now.
  auto metadata = read_file(staged.metadata);
  if (!metadata) return std::unexpected(metadata.error());
  // Exit status 0 alone does not prove complete output: a tool that printed {"partial and claimed
  // success is stopped here.
  if (!toolchain_internal::is_json(*metadata))
    return std::unexpected(ElfError::tool("vel-objdump metadata wrote no JSON"));

  auto object = read_file(staged.object);
  if (!object) return std::unexpected(object.error());
  // Only success matters, the summary is dropped. is_complete_entry makes the same check, so an
  // object that fails it would be rebuilt at every compile.
  if (auto inspected = inspect_object(*object); !inspected) return std::unexpected(inspected.error());
  // Written before publication so that the entry appears with its digest, and without a newline
  // because the lookup compares the whole file. The digest covers the very bytes just inspected.
  if (auto recorded = tarn_support::replace_file(staging->path() / digest_file_name, digest_hex(sha256_of(*object)));
      !recorded)
    return std::unexpected(ElfError::io(
        fmt::format("cannot record the object digest of kernel cache entry {}", entry.string()), recorded.error()));
  // An equal entry that another process put in place first serves as well
  // as ours would.
  if (auto published = staging->publish(entry); !published) return std::unexpected(published.error());

  tarn_log::emit(tarn_log::Level::Info, target_name, "kernel artifact created",
                 {tarn_log::display("object", artifact->object.string()),
                  tarn_log::display("metadata", artifact->metadata.string())});
  return artifact;
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads "exit status: 1" and 9
// reads "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    // sigabbrev_np gives the name without its prefix ("KILL"), or null for a signal it has no name
    // for, which then shows by number only.
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", wait_status);
}

// Blocks until the child has ended. The descriptor in standard_output stays the caller's to close.
std::expected<void, ElfError> run(const ToolCommand& command, std::string_view name) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program.string());
  argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_strings is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& argument : argv_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 takes place in the child, so our own standard output is untouched; with -1 the child
  // simply inherits it.
  if (command.standard_output >= 0) posix_spawn_file_actions_adddup2(&actions, command.standard_output, STDOUT_FILENO);
  // The child shares our standard output: write out what we buffered first.
  std::fflush(stdout);
  pid_t pid;
  // posix_spawn returns the error number itself instead of setting errno, and does not search PATH
  // for the program.
  int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return std::unexpected(ElfError::io(started));

  int status = 0;
  // A signal handled during the wait interrupts it with EINTR; giving up then would leave the
  // child running and never reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io(errno));
  }
  // Death by a signal counts as failure too. A velc that exits with 3 gives "velc exited with exit
  // status: 3".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

}  // namespace tarn_elf
