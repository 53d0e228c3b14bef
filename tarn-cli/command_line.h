// The command line: the program's help, version and usage errors, and the
// parse of one invocation into `Arguments` through the command table.
#pragma once

#include <variant>

#include "commands.h"
#include "value_parsers.h"

namespace tarn_stack {

// The outcome of parsing: the arguments, or the process status to exit with
// after the parser printed help, version or a usage error.
struct ParseExit {
  int status;
};

std::variant<Arguments, ParseExit> parse_command_line(int argc, char** argv);

}  // namespace tarn_stack
