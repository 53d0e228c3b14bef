// Reads a file through one descriptor, sized up front when the file says
// how large it is, retrying reads that a signal interrupted.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "owned_file.h"

namespace tarn_support {

std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path) {
  OwnedFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(errno);
  return read_descriptor_bytes(file.fd());
}

std::expected<std::vector<std::uint8_t>, int> read_descriptor_bytes(int fd) {
  std::vector<std::uint8_t> bytes;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  return bytes;
}

}  // namespace tarn_support
