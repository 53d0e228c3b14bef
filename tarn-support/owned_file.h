// OwnedFile: an open file descriptor that is closed when the owner drops it.
//
// The package and profile report readers, and the report writer, take one
// by value: ownership passes to them and they close it when done. Opening is
// the caller's step, so an error opening the file stays the caller's bare
// operating-system error.
#pragma once

#include <expected>
#include <filesystem>

#include "error.h"

namespace tarn_support {

class OwnedFile {
 public:
  OwnedFile() = default;
  // Takes ownership of `fd` (may be -1 for "no file").
  explicit OwnedFile(int fd) noexcept : fd_(fd) {}
  ~OwnedFile() { close(); }
  OwnedFile(OwnedFile&& other) noexcept : fd_(other.release()) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  // Opens `path` for reading. The error is the bare operating-system error
  // ("No such file or directory (os error 2)").
  static std::expected<OwnedFile, Error> open(const std::filesystem::path& path);
  // Creates or truncates `path` for writing (mode 0666 before the umask).
  static std::expected<OwnedFile, Error> create(const std::filesystem::path& path);

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of close(2).
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarn_support
