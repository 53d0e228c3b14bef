// The bash completion of tarn-cli, written from the parser's own model of
// the command line (describe_command_line): the commands, each command's
// options, the values of options with enumerated values, file names where
// an argument is a path, and command names for `help`.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "command_line.h"

namespace tarn_command_line_docs {

// The completion script, or why the model cannot be written as one (a name
// that is not a plain shell word).
std::expected<std::string, std::string> bash_completion(const CLI::App& program,
                                                        std::span<const tarn_stack::DescribedCommand> commands);

}  // namespace tarn_command_line_docs
