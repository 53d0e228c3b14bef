// The command line: the program's help, version and usage errors, and the
// parse of one invocation into `Arguments` through the command table.
#pragma once

#include <functional>
#include <span>
#include <variant>

#include "commands.h"
#include "value_parsers.h"

namespace CLI {
class App;
}  // namespace CLI

namespace tarn_stack {

class ArgumentRegistry;

// The outcome of parsing: the arguments, or the process status to exit with
// after the parser printed help, version or a usage error.
struct ParseExit {
  int status;
};

std::variant<Arguments, ParseExit> parse_command_line(int argc, char** argv);

// One command as the parser knows it: its CLI11 subcommand and, for the
// commands of the table (not `help`), the registry of its arguments.
struct DescribedCommand {
  const CLI::App& command;
  const ArgumentRegistry* arguments;
};
using DescribeCommandLine =
    std::function<void(const CLI::App& program, std::span<const DescribedCommand> commands)>;

// Calls `describe` with the parser parse_command_line builds, before any
// parse: for tools that describe the command line (the shell completion)
// from the model the parser itself is built from.
void describe_command_line(const DescribeCommandLine& describe);

}  // namespace tarn_stack
