// OwnedFile: open, create and close a file descriptor.
#include "owned_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarn_support {

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

std::expected<OwnedFile, Error> OwnedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return OwnedFile(fd);
}

std::expected<OwnedFile, Error> OwnedFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  return OwnedFile(fd);
}

int OwnedFile::close() noexcept {
  if (fd_ < 0) return 0;
  int fd = release();
  // The descriptor is gone after close(2) even when it reports an error.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace tarn_support
