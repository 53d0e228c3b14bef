// tarn-command-line-docs: what the build writes about tarn-cli's command
// line, from the parser's own model of it.
//
//   tarn-command-line-docs bash-completion OUT
//       the bash completion script (bash_completion.h)
//   tarn-command-line-docs commands
//       the commands of the table, one name a line (for the man page,
//       which shows each command's help)
//   tarn-command-line-docs description
//       the program's one-line description
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bash_completion.h"
#include "command_line.h"
#include "file_replacement.h"

namespace {

int usage() {
  std::fputs("usage: tarn-command-line-docs bash-completion OUT\n"
             "       tarn-command-line-docs commands\n"
             "       tarn-command-line-docs description\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!(mode == "bash-completion" && argc == 3) && !((mode == "commands" || mode == "description") && argc == 2))
    return usage();
  int status = 0;
  tarn_stack::describe_command_line([&](const CLI::App& program, std::span<const tarn_stack::DescribedCommand> commands) {
    if (mode == "description") {
      fmt::print("{}\n", program.get_description());
    } else if (mode == "commands") {
      for (const tarn_stack::DescribedCommand& command : commands)
        if (command.arguments) fmt::print("{}\n", command.command.get_name());
    } else {
      auto script = tarn_command_line_docs::bash_completion(program, commands);
      if (!script) {
        fmt::print(stderr, "tarn-command-line-docs: {}\n", script.error());
        status = 1;
        return;
      }
      if (auto written = tarn_support::replace_file(argv[2], *script); !written) {
        fmt::print(stderr, "tarn-command-line-docs: write {}: {}\n", argv[2], std::strerror(written.error()));
        status = 1;
      }
    }
  });
  return status;
}
