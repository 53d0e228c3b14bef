// The kernel cache's entries on disk: whether the folder under a key holds
// a complete entry, and how a freshly built entry takes its place.
//
// An entry is a real folder, never a symbolic link, holding kernel.gp,
// kernel.o, kernel.json and kernel.sha256 as regular files. It is read
// through descriptors opened without following links, so nothing outside
// the cache is ever taken for an entry.
//
// A new entry is built in a staging folder beside it, ".KEY.tmp-PID-RANDOM",
// and renamed onto the key once complete: rename(2) of a folder onto a
// missing name is atomic, so a reader finds a whole entry or none. When
// something is there already, a complete entry (another process built the
// same inputs at the same time) wins and the staging folder is dropped; a
// damaged one (a folder short of a file, a plain file, a link) is swapped
// with the staging folder in one step (renameat2 RENAME_EXCHANGE), so the
// key never names nothing, and then removed. Nothing is locked, so a
// killed compile blocks no other; it leaves at most its staging folder.
// The cache may be shared by several users: nothing here needs to remove
// another user's complete entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "elf_error.h"
#include "toolchain.h"

namespace tarn_elf::toolchain_internal {

inline constexpr const char* digest_file_name = "kernel.sha256";

KernelArtifact artifact_in(const std::filesystem::path& folder);

Digest sha256_of(std::span<const std::uint8_t> bytes);

// Whether `bytes` are one JSON document.
bool is_json(std::span<const std::uint8_t> bytes);

// Whether `entry` is a folder (not a link to one) whose files are all
// there (checked in the order object, metadata, program), whose metadata
// parses as JSON, whose object has the digest recorded when the entry was
// made, and whose object inspects.
bool is_complete_entry(const std::filesystem::path& entry);

enum class Publication { Ours, Existing };

// A folder an entry is built in. Dropped, it is removed with whatever is in
// it (after a publication that kept an existing entry, or that swapped a
// damaged one out, what is removed is ours or the damaged one).
class StagingFolder {
 public:
  static std::expected<StagingFolder, ElfError> create(const std::filesystem::path& entry);

  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }

  // Puts the folder in place as `entry`, or leaves a complete entry found
  // there (Existing). A damaged entry that was no folder is logged (WARN)
  // as it is replaced.
  std::expected<Publication, ElfError> publish(const std::filesystem::path& entry);

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// For tests: with `refuse` set, publishing acts as on a file system that
// cannot exchange two names in one step.
void refuse_rename_exchange(bool refuse);

}  // namespace tarn_elf::toolchain_internal
