// The handlers' file helpers over tarn-support's whole-file read,
// FileReplacement and OwnedFile, and the package readers. The report writer
// needs a descriptor of its own: it gets a duplicate of the replacement's,
// which it closes, before the replacement is committed.
#include "handler_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarn_stack {

using tarn_support::Error;

std::expected<Bytes, Error> read_whole_file(const Path& path) {
  auto bytes = tarn_support::read_file_bytes(path);
  if (!bytes) return std::unexpected(tarn_support::os_error(bytes.error()));
  // Dereferencing the expected gives an lvalue, so without the move the whole buffer would be
  // copied into the result.
  return std::move(*bytes);
}

std::expected<void, Error> write_whole_file(const Path& path, std::span<const std::uint8_t> bytes) {
  if (auto written = tarn_support::replace_file(path, bytes); !written)
    return std::unexpected(tarn_support::os_error(written.error()));
  return {};
}

std::expected<void, Error> write_whole_file(const Path& path, std::string_view text) {
  // Views the characters as bytes without copying; the span argument selects the overload above,
  // so text gets the same whole-file replacement and error form.
  return write_whole_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, Error> refuse_output_over_input(const Path& output, std::span<const Path> inputs) {
  struct stat written;
  // An output that does not exist yet, or is a device or pipe written in
  // place, cannot destroy an input file.
  if (::stat(output.c_str(), &written) != 0 || !S_ISREG(written.st_mode)) return {};
  // An input that cannot be examined is skipped rather than reported here. With no inputs the loop
  // does nothing and the output is accepted.
  for (const Path& input : inputs) {
    struct stat read;
    // Inode numbers are unique only within one device, so both fields must match. stat follows
    // symbolic links, so an output that links to an input is caught too.
    if (::stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev && read.st_ino == written.st_ino)
      return std::unexpected(Error(fmt::format("output {} is the same file as input {}", display_path(output),
                                               display_path(input))));
  }
  return {};
}

Error reader_error(const Path& path, const tarn_package::PackageError& error) {
  using tarn_package::MessageKind;
  if (error.found_kind == MessageKind::Unknown) return tarn_support::as_error(error);
  // The wanted kind is inferred from the found one, not passed in: a file holding an application
  // package was read as a report, and any other known kind is taken to have been read as a
  // package. A new MessageKind would need its own case here.
  const MessageKind wanted = error.found_kind == MessageKind::ApplicationPackage ? MessageKind::ProfileReport
                                                                                 : MessageKind::ApplicationPackage;
  return Error(fmt::format("{} is {}, not {}", display_path(path), tarn_package::describe(error.found_kind),
                           tarn_package::describe(wanted)));
}

std::expected<tarn_package::Application, Error> read_application(const Path& path) {
  auto application = read_validated_application(path);
  if (!application) return std::unexpected(std::move(application.error()));
  return std::move(*application).release();
}

std::expected<tarn_package::ValidatedApplication, Error> read_validated_application(const Path& path) {
  auto file = tarn_support::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto application = tarn_package::ValidatedApplication::read(std::move(*file));
  if (!application) return std::unexpected(reader_error(path, application.error()));
  return std::move(*application);
}

std::expected<tarn_package::ProfileReport, Error> read_profile_report(const Path& path) {
  auto file = tarn_support::OwnedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto report = tarn_package::ProfileReport::read(std::move(*file));
  if (!report) return std::unexpected(reader_error(path, report.error()));
  return std::move(*report);
}

std::expected<void, Error> write_profile_report(const Path& path, const tarn_package::ProfileReport& report) {
  auto replacement = tarn_support::FileReplacement::create(path);
  if (!replacement) return std::unexpected(tarn_support::os_error(replacement.error()));
  // The duplicate shares the open file with the replacement, so bytes written through it land
  // there, while each side closes its own descriptor number. On failure fcntl returns -1 and errno
  // holds the reason, so nothing that could change errno may come between.
  tarn_support::OwnedFile descriptor(::fcntl(replacement->descriptor(), F_DUPFD_CLOEXEC, 0));
  if (!descriptor.is_open()) return std::unexpected(tarn_support::os_error(errno));
  if (auto written = report.write(std::move(descriptor)); !written)
    return std::unexpected(tarn_support::as_error(written.error()));
  // Reached only once the report is fully written; the earlier returns leave without committing,
  // so a partial report is never put in place.
  if (auto committed = replacement->commit(); !committed)
    return std::unexpected(tarn_support::os_error(committed.error()));
  return {};
}

// For display only: different ill-formed names can give the same text, so keep the original path
// for opening files.
std::string display_path(const Path& path) { return tarn_support::lossy_utf8(path.native()); }

}  // namespace tarn_stack
