// FileReplacement: an output file that is written whole or not at all.
//
// Bytes go to a temporary file beside the target (same folder, so the final
// rename stays on one file system). `commit` renames it over the target, so
// anyone reading the target sees the old file or the new one, never a mix;
// a replacement dropped without `commit` (an error on the way, an early
// return) removes its temporary file and leaves the target untouched.
// Where the file system allows it the temporary file has no name until
// `commit`, so a writer that is killed leaves nothing behind. Elsewhere it
// is a hidden file named after the target, and each new replacement
// removes those of its target whose writing process no longer runs. The
// temporary name fits wherever the target's name does.
//
// A target that exists and is not a regular file (a terminal, /dev/null, a
// pipe) cannot be replaced by renaming; it is opened and written in place.
// A symbolic link is followed: the file it names is replaced, the link stays.
// The new file keeps the permission bits of the file it replaces (a new
// target gets 0666 less the umask, as open(2) would give it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace tarn_support {

// Whether the bytes written stay in the page cache. Uncached writes leave
// it once they are on disk (RWF_DONTCACHE, where the kernel and the file
// system offer it; ordinary writes elsewhere). They suit a large output
// that another program reads once: written through the cache, gigabytes of
// it would push out what the cache holds, such as the report the output
// was made from, and on some machines fresh cache pages are slow to get.
enum class Caching : std::uint8_t { Normal, Uncached };

class FileReplacement {
 public:
  // Opens the temporary file for `target`. The error is the errno of the
  // failing call (ENOENT when the folder does not exist, EACCES when it
  // cannot be written).
  static std::expected<FileReplacement, int> create(const std::filesystem::path& target,
                                                    Caching caching = Caching::Normal);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Appends bytes: small pieces through an internal buffer of 1 MiB, pieces
  // of 64 KiB or more straight to the file (after what the buffer holds).
  std::expected<void, int> write(std::span<const std::uint8_t> bytes);
  std::expected<void, int> write(std::string_view text);

  // Writes out the buffer. Call before writing through `descriptor()` or
  // `path()` by other means.
  std::expected<void, int> flush();

  // The open descriptor of the file being written, for writers that need
  // one (it stays owned by this object; flush first).
  int descriptor() const noexcept { return fd_; }
  // A name under which the file being written can be opened: the
  // temporary file, or the target itself when it is written in place. An
  // unnamed temporary file gets its name here, so from then on a killed
  // writer leaves it behind (until the next replacement of the target).
  std::filesystem::path path();

  // Flushes, closes and puts the file in place of the target. After a
  // failed commit the temporary file is removed and the target untouched.
  std::expected<void, int> commit();

 private:
  FileReplacement() = default;
  void discard() noexcept;
  // Links the unnamed temporary file to a temporary name.
  std::expected<void, int> give_name();
  std::expected<void, int> write_whole_pages(std::span<const std::uint8_t> bytes);

  int fd_ = -1;
  bool in_place_ = false;
  bool unnamed_ = false;  // the temporary file has no name yet (O_TMPFILE)
  bool uncached_ = false;  // cleared when the file system refuses uncached writes
  std::uint64_t position_ = 0;  // bytes written to the file
  std::filesystem::path target_;
  std::filesystem::path writing_;  // empty while unnamed_
  std::vector<std::uint8_t> buffer_;
};

// Writes `bytes` as the whole new content of `path` through a
// FileReplacement; the errno on failure.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarn_support
