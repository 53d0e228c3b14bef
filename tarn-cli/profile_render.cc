// profile-render: reads a profile report and writes its viewer page.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "handlers.h"
#include "profile_html.h"
#include "tarn_package.h"

namespace tarn_stack {
namespace {

// Creates or truncates `path` and writes `bytes` whole; the bare operating
// system error on failure.
std::expected<void, tarn_support::Error> write_whole_file(const Path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(tarn_support::os_error(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(tarn_support::os_error(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return std::unexpected(tarn_support::os_error(errno));
  return {};
}

}  // namespace

HandlerResult run_profile_render(ProfileRender command) {
  auto file = tarn_package::OwnedFile::open(command.profile);
  if (!file) return std::unexpected(file.error());
  auto report = tarn_package::ProfileReport::read(std::move(*file));
  if (!report) return std::unexpected(tarn_support::as_error(report.error()));
  auto html = render_profile_html(*report);
  if (!html) return std::unexpected(html.error());
  if (auto written = write_whole_file(command.output, *html); !written) return std::unexpected(written.error());
  print_line(fmt::format("profile={} tiles={} output={}", command.profile.string(), report->tiles.size(),
                         command.output.string()));
  return {};
}

}  // namespace tarn_stack
