// Handlers of the object-tool commands: object-inspect prints the summary of
// one device object as JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "handlers.h"
#include "tarn_elf.h"

namespace tarn_stack {
namespace {

// The whole file, or its errno.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  ::close(fd);
  return bytes;
}

// "read <path>" with the operating-system error as its cause.
std::expected<std::vector<std::uint8_t>, tarn_support::Error> read_input(const Path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(tarn_support::with_context("read " + path.string(), tarn_support::os_error(bytes.error())));
  return std::move(*bytes);
}

}  // namespace

HandlerResult run_kernel_compile(KernelCompile) { return std::unexpected(not_available("kernel-compile")); }

HandlerResult run_object_inspect(ObjectInspect command) {
  auto bytes = read_input(command.object);
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = tarn_elf::inspect_object(*bytes);
  if (!summary) return std::unexpected(tarn_support::as_error(summary.error()));
  print_line(tarn_elf::summary_json(*summary));
  return {};
}

HandlerResult run_object_link(ObjectLink) { return std::unexpected(not_available("object-link")); }

}  // namespace tarn_stack
