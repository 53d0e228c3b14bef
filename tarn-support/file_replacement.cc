// FileReplacement: temporary file, buffered writes, rename on commit.
//
// The temporary file is unnamed where the file system allows it: opened
// with O_TMPFILE in the target's folder, it is linked to a temporary name
// (through /proc/self/fd, which needs no privilege, unlike AT_EMPTY_PATH)
// only once it is complete, and that name is at once renamed over the
// target. Elsewhere it has its temporary name from the start. Either way a
// replacement first removes the temporary files of its target that a
// writer no longer running left behind (temporary_names.h).
#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "file_replacement_internal/temporary_names.h"

namespace tarn_support {
namespace {

namespace internal = file_replacement_internal;

constexpr std::size_t buffer_capacity = std::size_t{1} << 20;
// Writes at least this large skip the buffer: copying them into it would
// cost a pass over their bytes and save no system call worth counting.
constexpr std::size_t direct_write = std::size_t{64} << 10;
// Uncached writes end on a page boundary (see write_whole_pages).
const std::uint64_t page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080  // Linux 6.14; older headers lack it
#endif

// Writes all of `parts` (advancing them); uncached while `uncached` holds,
// which is cleared (and the write made the ordinary way) where the kernel or
// the file system does not offer it.
std::expected<void, int> write_all(int fd, std::span<iovec> parts, bool& uncached) {
  while (!parts.empty()) {
    if (parts.front().iov_len == 0) {
      parts = parts.subspan(1);
      continue;
    }
    const int count_of_parts = static_cast<int>(parts.size());
    ssize_t count = uncached ? ::pwritev2(fd, parts.data(), count_of_parts, -1, RWF_DONTCACHE)
                             : ::writev(fd, parts.data(), count_of_parts);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (uncached && errno == EOPNOTSUPP) {
        uncached = false;
        continue;
      }
      return std::unexpected(errno);
    }
    for (auto left = static_cast<std::size_t>(count); left > 0;) {
      const std::size_t taken = std::min(left, parts.front().iov_len);
      parts.front().iov_base = static_cast<std::uint8_t*>(parts.front().iov_base) + taken;
      parts.front().iov_len -= taken;
      left -= taken;
      if (parts.front().iov_len == 0) parts = parts.subspan(1);
    }
  }
  return {};
}

std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size, bool& uncached) {
  iovec part{const_cast<std::uint8_t*>(data), size};
  return write_all(fd, std::span(&part, 1), uncached);
}

// Calls `use` with fresh temporary names in the target's folder until one
// is not taken (`use` fails with EEXIST for a taken one).
template <typename Use>
std::expected<void, int> with_temporary_name(const std::filesystem::path& target, Use use) {
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t seed = std::random_device{}();
  const std::size_t name_max = internal::longest_name_in(target.parent_path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint32_t unique = seed + counter.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path candidate =
        target.parent_path() / internal::temporary_name(target.filename().native(), ::getpid(), unique, name_max);
    if (use(std::move(candidate))) return {};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::string descriptor_link(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// An unnamed file in `folder`, or -1 where the file system has none (or
// /proc, needed to name it later, is missing): a named file must do.
std::expected<int, int> open_unnamed(const std::filesystem::path& folder) {
  if (internal::unnamed_temporaries_refused()) return -1;
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Kernels without O_TMPFILE see a directory opened for writing.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    return std::unexpected(errno);
  }
  if (::access(descriptor_link(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<FileReplacement, int> FileReplacement::create(const std::filesystem::path& requested,
                                                            Caching caching) {
  FileReplacement file;
  file.target_ = requested;
  struct stat status;
  if (::stat(requested.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      // Devices and pipes are written in place (they cannot be renamed over).
      file.fd_ = ::open(requested.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (file.fd_ < 0) return std::unexpected(errno);
      file.in_place_ = true;
      file.writing_ = requested;
      return file;
    }
    // Replace the file a symbolic link names, not the link.
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(requested, error);
    if (!error) file.target_ = resolved;
  }
  internal::remove_stale_temporaries(file.target_.parent_path(), file.target_.filename().native());
  auto unnamed = open_unnamed(file.target_.parent_path());
  if (!unnamed) return std::unexpected(unnamed.error());
  if (*unnamed >= 0) {
    file.fd_ = *unnamed;
    file.unnamed_ = true;
  } else {
    auto named = with_temporary_name(file.target_, [&file](std::filesystem::path candidate) {
      file.fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (file.fd_ < 0) return false;
      file.writing_ = std::move(candidate);
      return true;
    });
    if (!named) return std::unexpected(named.error());
  }
  file.uncached_ = caching == Caching::Uncached;
  if (::stat(file.target_.c_str(), &status) == 0) {
    // Keep what the replaced file had; failing to is not worth failing for.
    (void)::fchmod(file.fd_, status.st_mode & 07777);
    (void)::fchown(file.fd_, status.st_uid, status.st_gid);
  }
  return file;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_place_(other.in_place_),
      unnamed_(other.unnamed_),
      uncached_(other.uncached_),
      position_(other.position_),
      target_(std::move(other.target_)),
      writing_(std::move(other.writing_)),
      buffer_(std::move(other.buffer_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    in_place_ = other.in_place_;
    unnamed_ = other.unnamed_;
    uncached_ = other.uncached_;
    position_ = other.position_;
    target_ = std::move(other.target_);
    writing_ = std::move(other.writing_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!in_place_ && !unnamed_) ::unlink(writing_.c_str());
}

std::expected<void, int> FileReplacement::give_name() {
  const std::string link = descriptor_link(fd_);
  return with_temporary_name(target_, [&](std::filesystem::path candidate) {
    if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    writing_ = std::move(candidate);
    unnamed_ = false;
    return true;
  });
}

std::filesystem::path FileReplacement::path() {
  // On failure, a path no open can succeed on (below the target, a file or
  // nothing), rather than one an opener would create a stray file at;
  // commit tries again and reports the error.
  if (unnamed_ && fd_ >= 0 && !give_name()) return target_ / "unnamed";
  return writing_;
}

std::expected<void, int> FileReplacement::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (bytes.size() < direct_write && buffer_.size() + bytes.size() <= buffer_capacity) {
    if (buffer_.capacity() < buffer_capacity) buffer_.reserve(buffer_capacity);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (uncached_) return write_whole_pages(bytes);
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= direct_write) return write_all(fd_, bytes.data(), bytes.size(), uncached_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// An uncached write starts the page's write to disk at once. A write that
// ended inside a page would leave the next one waiting for that page's
// write before it can change the page, so the bytes after the last page
// boundary stay in the buffer for the next write.
std::expected<void, int> FileReplacement::write_whole_pages(std::span<const std::uint8_t> bytes) {
  const std::size_t total = buffer_.size() + bytes.size();
  const std::size_t keep = std::min<std::size_t>((position_ + total) % page_size, total);
  // The bytes to write now: the buffer's and the first of `bytes`, or only
  // part of the buffer's when the kept bytes reach into it.
  const std::size_t from_buffer = std::min(buffer_.size(), total - keep);
  const std::size_t from_bytes = total - keep - from_buffer;
  std::array<iovec, 2> parts{{{buffer_.data(), from_buffer},
                              {const_cast<std::uint8_t*>(bytes.data()), from_bytes}}};
  if (auto written = write_all(fd_, parts, uncached_); !written) return written;
  position_ += total - keep;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(from_buffer));
  buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from_bytes), bytes.end());
  return {};
}

std::expected<void, int> FileReplacement::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, int> FileReplacement::flush() {
  if (fd_ < 0) return std::unexpected(EBADF);
  auto written = write_all(fd_, buffer_.data(), buffer_.size(), uncached_);
  position_ += buffer_.size();
  buffer_.clear();
  return written;
}

std::expected<void, int> FileReplacement::commit() {
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
  }
  if (unnamed_) {
    if (auto named = give_name(); !named) {
      discard();
      return named;
    }
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int error = errno;
    if (!in_place_) ::unlink(writing_.c_str());
    return std::unexpected(error);
  }
  if (in_place_) return {};
  if (::rename(writing_.c_str(), target_.c_str()) != 0) {
    int error = errno;
    ::unlink(writing_.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = FileReplacement::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarn_support
