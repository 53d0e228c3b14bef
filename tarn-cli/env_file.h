// The optional ".env" file: KEY=VALUE lines that supply environment
// variables not already set.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_stack {

struct EnvAssignment {
  std::string name;
  std::string value;
};

// What one environment file may produce. Substitution lets a few short lines
// double a value per reference, so the values are bounded, not just the text.
struct EnvLimits {
  std::size_t file_bytes = std::size_t{1} << 20;   // text read from the file
  std::size_t value_bytes = std::size_t{64} << 10;  // one value after substitution
  std::size_t total_bytes = std::size_t{1} << 20;   // all names and values together
};

struct EnvFileContents {
  // The assignments before the first malformed line or the first bound
  // exceeded, in file order.
  std::vector<EnvAssignment> assignments;
  // Set when reading stopped at a bound (a malformed line stops silently):
  // which bound, for a warning.
  std::optional<std::string> stopped_at_bound;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses the text of an environment file. Supports blank lines, "#"
// comments (whole-line, or after whitespace in an unquoted value), an
// optional "export " prefix, single quotes (literal), double quotes (escapes
// \n \t \r \" \\ \$ and substitution, may span lines) and unquoted values
// (substitution, trailing whitespace trimmed). "${NAME}" and "$NAME" are
// replaced by `lookup(NAME)`, else by an earlier assignment of this file,
// else by nothing. Parsing stops at the first malformed line, and at the
// line that would pass one of `limits` (text past `file_bytes` counts as not
// read, so the line it cuts is never taken); the assignments before it are
// returned.
EnvFileContents parse_env_file(std::string_view text, const EnvLookup& lookup, const EnvLimits& limits = {});

// Looks for ".env" in `start` and each parent, reads the first one found (at
// most limits.file_bytes of it, plus one byte to tell that there is more)
// and sets each variable that is not already in the environment. Failures
// to find or read the file are ignored. Returns the file read, if any, and
// what the parser returned.
struct LoadedEnvFile {
  std::filesystem::path path;
  EnvFileContents contents;
};
std::optional<LoadedEnvFile> load_env_file(const std::filesystem::path& start, const EnvLimits& limits = {});

// Logs a WARN event when reading `loaded` stopped at a bound.
void warn_if_cut_short(const std::optional<LoadedEnvFile>& loaded);

}  // namespace tarn_stack
