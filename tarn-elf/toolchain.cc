// Toolchain: cache key, cache lookup, and the three tool runs that fill an
// entry (velc, vel-objdump extract, vel-objdump metadata).
//
// An entry is built in a staging folder beside it and renamed into place
// only when every tool succeeded, the metadata parses as JSON and the
// object inspected cleanly, so a failed or interrupted compile never leaves
// a half entry under the key.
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
#include <random>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_io.h"
#include "file_replacement.h"

extern char** environ;

namespace tarn_elf {
namespace {

constexpr const char* target_name = "tarn_elf";

std::expected<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error()));
  return std::move(*bytes);
}

// Creates or truncates `path` for a tool's standard output.
std::expected<int, ElfError> create_output(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ElfError::io(errno));
  return fd;
}

bool has_optimisation_flag(std::span<const std::string> flags) {
  for (const std::string& flag : flags)
    if (flag.starts_with("-O")) return true;
  return false;
}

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

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Runs one tool whose standard output goes to `output`, a file created or
// truncated first.
std::expected<void, ElfError> run_into(const std::filesystem::path& program, std::vector<std::string> arguments,
                                       const std::filesystem::path& output, std::string_view name) {
  auto fd = create_output(output);
  if (!fd) return std::unexpected(fd.error());
  auto result = run({program, std::move(arguments), *fd}, name);
  ::close(*fd);
  return result;
}

}  // namespace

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

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

std::string digest_hex(const Digest& digest) {
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

namespace {

constexpr const char* digest_file_name = "kernel.sha256";

Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

KernelArtifact artifact_in(const std::filesystem::path& folder) {
  return KernelArtifact{folder / "kernel.gp", folder / "kernel.o", folder / "kernel.json"};
}

// Whether the entry can be used as it is: the three files exist (checked in
// the order object, metadata, program), the metadata parses as JSON, the
// object has the digest recorded when the entry was made, and it inspects.
bool is_json_file(const std::filesystem::path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  return bytes && nlohmann::json::accept(bytes->begin(), bytes->end());
}

bool is_complete_entry(const KernelArtifact& artifact) {
  if (!is_existing_file(artifact.object) || !is_existing_file(artifact.metadata) || !is_existing_file(artifact.gp))
    return false;
  if (!is_json_file(artifact.metadata)) return false;
  auto recorded = tarn_support::read_file_bytes(artifact.object.parent_path() / digest_file_name);
  auto object = tarn_support::read_file_bytes(artifact.object);
  if (!recorded || !object) return false;
  if (std::string_view(reinterpret_cast<const char*>(recorded->data()), recorded->size()) !=
      digest_hex(sha256_of(*object)))
    return false;
  return inspect_object(*object).has_value();
}

// The folder a cache entry is built in: hidden, beside the entry, named
// after its key. Dropped before `publish`, it is removed with whatever the
// tools left in it.
class StagingFolder {
 public:
  static std::expected<StagingFolder, ElfError> create(const std::filesystem::path& entry) {
    std::error_code error;
    const std::filesystem::path root = entry.parent_path();
    if (!root.empty()) std::filesystem::create_directories(root, error);
    if (error) return std::unexpected(ElfError::io(error.value()));
    auto folder = unique_folder(entry, "tmp");
    if (!folder) return std::unexpected(folder.error());
    return StagingFolder(std::move(*folder));
  }

  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Renames the folder to `entry`. A folder already there failed the
  // lookup's checks: it is moved aside and removed once ours is in place.
  std::expected<void, ElfError> publish(const std::filesystem::path& entry) {
    if (::rename(path_.c_str(), entry.c_str()) == 0) {
      path_.clear();
      return {};
    }
    if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(ElfError::io(errno));
    auto aside = unique_folder(entry, "old");
    if (!aside) return std::unexpected(aside.error());
    const bool moved_aside = ::rename(entry.c_str(), aside->c_str()) == 0;
    const int aside_error = errno;
    const bool moved_in = moved_aside && ::rename(path_.c_str(), entry.c_str()) == 0;
    const int move_error = errno;
    std::error_code ignored;
    std::filesystem::remove_all(*aside, ignored);
    if (!moved_aside) return std::unexpected(ElfError::io(aside_error));
    if (moved_in) {
      path_.clear();
      return {};
    }
    // Another process put the same entry in place in the meantime; it was
    // built from the same inputs, so it serves as well as ours.
    if (move_error == ENOTEMPTY || move_error == EEXIST) return {};
    return std::unexpected(ElfError::io(move_error));
  }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}

  // A new empty folder ".KEY.<kind>-PID-RANDOM" beside the entry, with the
  // permissions mkdir gives (so a cache shared by several users stays
  // readable, as the entry directories always were).
  static std::expected<std::filesystem::path, ElfError> unique_folder(const std::filesystem::path& entry,
                                                                      std::string_view kind) {
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path folder =
          entry.parent_path() / fmt::format(".{}.{}-{}-{:08x}", entry.filename().native(), kind, ::getpid(),
                                            static_cast<std::uint32_t>(random()));
      if (::mkdir(folder.c_str(), 0777) == 0) return folder;
      if (errno != EEXIST) return std::unexpected(ElfError::io(errno));
    }
    return std::unexpected(ElfError::io(EEXIST));
  }

  std::filesystem::path path_;
};

}  // namespace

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

std::filesystem::path kernel_cache_root() {
  if (const char* root = std::getenv("TARN_KERNEL_CACHE")) return std::filesystem::path(root);
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(xdg) / "tarn-stack" / "kernels";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".cache" / "tarn-stack" / "kernels";
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary ? temporary : "/tmp") / "tarn-stack-kernels";
}

std::expected<void, ElfError> hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) return std::unexpected(ElfError::io(error.value()));
  struct stat info;
  if (::stat(canonical.c_str(), &info) != 0) return std::unexpected(ElfError::io(errno));
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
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

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  auto contents = read_file(source);
  if (!contents) return std::unexpected(contents.error());
  const std::string_view zero("\0", 1);
  Sha256 hasher;
  hasher.update("tarn-stack-kernel-cache-v1");
  hasher.update(zero);
  hasher.update(target);
  hasher.update(zero);
  hasher.update(*contents);
  hasher.update(zero);
  if (!has_optimisation_flag(flags)) {
    hasher.update("-O2");
    hasher.update(zero);
  }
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
  if (is_complete_entry(*artifact)) {
    tarn_log::emit(tarn_log::Level::Debug, target_name, "using cached kernel artifact",
                   {tarn_log::display("source", source.string()), tarn_log::display("name", std::string(name))});
    return artifact;
  }

  tarn_log::emit(tarn_log::Level::Info, target_name, "compiling kernel",
                 {tarn_log::display("source", source.string()), tarn_log::display("name", std::string(name)),
                  tarn_log::display("target", target)});
  const std::filesystem::path entry = artifact->object.parent_path();
  auto staging = StagingFolder::create(entry);
  if (!staging) return std::unexpected(staging.error());
  const KernelArtifact staged = artifact_in(staging->path());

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
  if (!is_json_file(staged.metadata)) return std::unexpected(ElfError::tool("vel-objdump metadata wrote no JSON"));

  auto object = read_file(staged.object);
  if (!object) return std::unexpected(object.error());
  if (auto inspected = inspect_object(*object); !inspected) return std::unexpected(inspected.error());
  if (auto recorded = tarn_support::replace_file(staging->path() / digest_file_name, digest_hex(sha256_of(*object)));
      !recorded)
    return std::unexpected(ElfError::io(recorded.error()));
  if (auto published = staging->publish(entry); !published) return std::unexpected(published.error());

  tarn_log::emit(tarn_log::Level::Info, target_name, "kernel artifact created",
                 {tarn_log::display("object", artifact->object.string()),
                  tarn_log::display("metadata", artifact->metadata.string())});
  return artifact;
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", wait_status);
}

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view name) {
  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program.string());
  argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_strings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.standard_output >= 0) posix_spawn_file_actions_adddup2(&actions, command.standard_output, STDOUT_FILENO);
  // The child shares our standard output: write out what we buffered first.
  std::fflush(stdout);
  pid_t pid;
  int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return std::unexpected(ElfError::io(started));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status))));
}

}  // namespace tarn_elf
