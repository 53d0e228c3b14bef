// Files as the command handlers use them, with the error forms they report.
//
// A file that cannot be opened, read, created or written is the bare
// operating-system error ("No such file or directory (os error 2)"); a
// handler that names the file wraps it in its own context. A package or
// profile report the reader rejects is the reader's PackageError, except
// that a package given for a report (or a report for a package) is named
// as such (reader_error). Every
// output file is replaced whole (tarn_support::FileReplacement): a failure
// leaves the file that was there, never part of a new one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_package.h"
#include "tarn_support.h"
#include "value_parsers.h"

namespace tarn_stack {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, tarn_support::Error> read_whole_file(const Path& path);

// Creates or replaces `path` with exactly `bytes`.
std::expected<void, tarn_support::Error> write_whole_file(const Path& path, std::span<const std::uint8_t> bytes);
std::expected<void, tarn_support::Error> write_whole_file(const Path& path, std::string_view text);

// Fails when `output` is an existing regular file that is the same file
// (device and inode, so also through a link) as one of `inputs`: replacing
// it would destroy that input. The error names both paths as typed.
std::expected<void, tarn_support::Error> refuse_output_over_input(const Path& output, std::span<const Path> inputs);

// The error of a package or report reader that read `path`: the reader's
// own, or, when the file holds the other kind of message, "PATH is an
// application package, not a profile report" (or the reverse), no cause.
tarn_support::Error reader_error(const Path& path, const tarn_package::PackageError& error);

// Opens `path` and reads the whole application from it.
std::expected<tarn_package::Application, tarn_support::Error> read_application(const Path& path);
// The same, keeping the fact that the reader validated it.
std::expected<tarn_package::ValidatedApplication, tarn_support::Error> read_validated_application(const Path& path);

// Opens `path` and reads the profile report in it.
std::expected<tarn_package::ProfileReport, tarn_support::Error> read_profile_report(const Path& path);

// Creates or replaces `path` with `report` in the report file format.
std::expected<void, tarn_support::Error> write_profile_report(const Path& path,
                                                              const tarn_package::ProfileReport& report);

// A path as typed, for result lines: bytes that are not UTF-8 are shown as
// U+FFFD (one per maximal ill-formed subpart).
std::string display_path(const Path& path);

}  // namespace tarn_stack
