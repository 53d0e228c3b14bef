// FileReplacement: temporary file, buffered writes, rename on commit.
#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tarn_support {
namespace {

constexpr std::size_t buffer_capacity = std::size_t{1} << 20;
// Writes at least this large skip the buffer: copying them into it would
// cost a pass over their bytes and save no system call worth counting.
constexpr std::size_t direct_write = std::size_t{64} << 10;

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080  // Linux 6.14; older headers lack it
#endif

// Writes all of `data`; uncached while `uncached` holds, which is cleared
// (and the write made the ordinary way) where the kernel or the file system
// does not offer it.
std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size, bool& uncached) {
  while (size > 0) {
    iovec piece{const_cast<std::uint8_t*>(data), size};
    ssize_t count = uncached ? ::pwritev2(fd, &piece, 1, -1, RWF_DONTCACHE) : ::write(fd, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (uncached && errno == EOPNOTSUPP) {
        uncached = false;
        continue;
      }
      return std::unexpected(errno);
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return {};
}

// A name in the target's folder that nothing else uses: hidden, and marked
// as temporary so that a file left by a killed process is recognisable.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  std::string name = fmt::format(".{}.tmp-{}-{:x}-{}", target.filename().native(), ::getpid(), seed,
                                 counter.fetch_add(1, std::memory_order_relaxed));
  return target.parent_path() / name;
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = temporary_name(file.target_);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    file.fd_ = fd;
    file.writing_ = std::move(candidate);
    file.uncached_ = caching == Caching::Uncached;
    if (::stat(file.target_.c_str(), &status) == 0) {
      // Keep what the replaced file had; failing to is not worth failing for.
      (void)::fchmod(fd, status.st_mode & 07777);
      (void)::fchown(fd, status.st_uid, status.st_gid);
    }
    return file;
  }
  return std::unexpected(EEXIST);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_place_(other.in_place_),
      uncached_(other.uncached_),
      target_(std::move(other.target_)),
      writing_(std::move(other.writing_)),
      buffer_(std::move(other.buffer_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    in_place_ = other.in_place_;
    uncached_ = other.uncached_;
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
  if (!in_place_) ::unlink(writing_.c_str());
}

std::expected<void, int> FileReplacement::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (bytes.size() < direct_write && buffer_.size() + bytes.size() <= buffer_capacity) {
    if (buffer_.capacity() < buffer_capacity) buffer_.reserve(buffer_capacity);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= direct_write) return write_all(fd_, bytes.data(), bytes.size(), uncached_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, int> FileReplacement::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, int> FileReplacement::flush() {
  if (fd_ < 0) return std::unexpected(EBADF);
  auto written = write_all(fd_, buffer_.data(), buffer_.size(), uncached_);
  buffer_.clear();
  return written;
}

std::expected<void, int> FileReplacement::commit() {
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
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
