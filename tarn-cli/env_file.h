// The optional ".env" file: KEY=VALUE lines that supply environment
// variables not already set.
#pragma once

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

// Parses the text of an environment file. Supports blank lines, "#"
// comments (whole-line, or after whitespace in an unquoted value), an
// optional "export " prefix, single quotes (literal), double quotes (escapes
// \n \t \r \" \\ \$ and substitution, may span lines) and unquoted values
// (substitution, trailing whitespace trimmed). "${NAME}" and "$NAME" are
// replaced by `lookup(NAME)`, else by an earlier assignment of this file,
// else by nothing. Parsing stops at the first malformed line; the assignments
// before it are returned.
std::vector<EnvAssignment> parse_env_file(std::string_view text,
                                          const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Looks for ".env" in `start` and each parent, reads the first one found and
// sets each variable that is not already in the environment. Failures are
// ignored.
void load_env_file(const std::filesystem::path& start);

}  // namespace tarn_stack
