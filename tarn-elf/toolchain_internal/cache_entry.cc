// Cache entries: the check of an entry through descriptors that follow no
// link, and the staging folder's publication (see cache_entry.h).
#include "cache_entry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_io.h"
#include "log.h"
#include "owned_file.h"

namespace tarn_elf::toolchain_internal {
namespace {

std::atomic<bool> exchange_refused{false};

// The bytes of the regular file `name` in the open folder `folder`; nothing
// for a link, a folder, a pipe or a missing file.
std::optional<std::vector<std::uint8_t>> read_regular_file(int folder, const char* name) {
  tarn_support::OwnedFile file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!file.is_open() || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto bytes = tarn_support::read_descriptor_bytes(file.fd());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_regular_file(int folder, const char* name) {
  struct stat status;
  return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// What `path` is when it is not a folder: "regular file", "symbolic link
// to TARGET" or "special file"; nothing for a folder or a missing name.
std::optional<std::string> what_is_no_folder(const std::filesystem::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
  if (S_ISREG(status.st_mode)) return "regular file";
  if (!S_ISLNK(status.st_mode)) return "special file";
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return "symbolic link to " + target.string();
}

void warn_replaced(const std::filesystem::path& entry, const std::string& found) {
  tarn_log::emit(tarn_log::Level::Warn, "tarn_elf", "replaced damaged kernel cache entry",
                 {tarn_log::display("path", entry.string()), tarn_log::display("found", found)});
}

// A new empty folder ".KEY.<kind>-PID-RANDOM" beside the entry, with the
// permissions mkdir gives (so a cache shared by several users stays
// readable, as the entry directories always were).
// The error is the errno.
std::expected<std::filesystem::path, int> unique_folder(const std::filesystem::path& entry, std::string_view kind) {
  static std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path folder = entry.parent_path() / fmt::format(".{}.{}-{}-{:08x}", entry.filename().native(),
                                                                     kind, ::getpid(), static_cast<std::uint32_t>(random()));
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Where the file system cannot swap two names: takes a damaged entry out
// of the way. A folder is first renamed aside (onto an empty folder, which
// rename(2) replaces), so that what is removed is surely the damaged one.
// The error is the errno.
std::expected<void, int> remove_damaged(const std::filesystem::path& entry) {
  if (auto found = what_is_no_folder(entry)) {
    if (::unlink(entry.c_str()) == 0) {
      warn_replaced(entry, *found);
      return {};
    }
    return errno == ENOENT ? std::expected<void, int>{} : std::unexpected(errno);
  }
  auto aside = unique_folder(entry, "old");
  if (!aside) return std::unexpected(aside.error());
  const bool moved = ::rename(entry.c_str(), aside->c_str()) == 0;
  const int error = errno;
  std::error_code ignored;
  std::filesystem::remove_all(*aside, ignored);
  if (!moved && error != ENOENT) return std::unexpected(error);
  return {};
}

}  // namespace

KernelArtifact artifact_in(const std::filesystem::path& folder) {
  return KernelArtifact{folder / "kernel.gp", folder / "kernel.o", folder / "kernel.json"};
}

Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

bool is_json(std::span<const std::uint8_t> bytes) { return nlohmann::json::accept(bytes.begin(), bytes.end()); }

bool is_complete_entry(const std::filesystem::path& entry) {
  tarn_support::OwnedFile folder(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return false;
  for (const char* name : {"kernel.o", "kernel.json", "kernel.gp"})
    if (!is_regular_file(folder.fd(), name)) return false;
  auto metadata = read_regular_file(folder.fd(), "kernel.json");
  if (!metadata || !is_json(*metadata)) return false;
  auto recorded = read_regular_file(folder.fd(), digest_file_name);
  auto object = read_regular_file(folder.fd(), "kernel.o");
  if (!recorded || !object) return false;
  if (std::string_view(reinterpret_cast<const char*>(recorded->data()), recorded->size()) !=
      digest_hex(sha256_of(*object)))
    return false;
  return inspect_object(*object).has_value();
}

std::expected<StagingFolder, ElfError> StagingFolder::create(const std::filesystem::path& entry) {
  std::error_code error;
  const std::filesystem::path root = entry.parent_path();
  if (!root.empty()) std::filesystem::create_directories(root, error);
  if (error) return std::unexpected(ElfError::io(error.value()));
  auto folder = unique_folder(entry, "tmp");
  if (!folder) return std::unexpected(ElfError::io(folder.error()));
  return StagingFolder(std::move(*folder));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::expected<Publication, ElfError> StagingFolder::publish(const std::filesystem::path& entry) {
  // Publishing is this cache's own step, so its failures say what they
  // were about.
  auto failure = [&entry](int errnum) {
    return std::unexpected(ElfError::io(fmt::format("cannot put kernel cache entry {} in place", entry.string()), errnum));
  };
  // Each pass that does not end found the entry changed by another process
  // since the previous one; a few are plenty.
  int error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (::rename(path_.c_str(), entry.c_str()) == 0) {
      path_.clear();
      return Publication::Ours;
    }
    error = errno;
    if (error != EEXIST && error != ENOTEMPTY && error != ENOTDIR) return failure(error);
    if (is_complete_entry(entry)) return Publication::Existing;
    if (!exchange_refused.load(std::memory_order_relaxed) &&
        ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, entry.c_str(), RENAME_EXCHANGE) == 0) {
      // The staging path now names what was there, removed on drop.
      if (auto found = what_is_no_folder(path_)) warn_replaced(entry, *found);
      return Publication::Ours;
    }
    error = exchange_refused.load(std::memory_order_relaxed) ? EINVAL : errno;
    if (error == ENOENT) continue;  // gone meanwhile
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return failure(error);
    if (auto removed = remove_damaged(entry); !removed) return failure(removed.error());
  }
  return failure(error);
}

void refuse_rename_exchange(bool refuse) { exchange_refused.store(refuse, std::memory_order_relaxed); }

}  // namespace tarn_elf::toolchain_internal
