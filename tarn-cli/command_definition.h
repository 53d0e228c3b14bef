// CommandDefinition: everything the program knows of one command, kept in
// the command's handler file. The command table (commands.h) lists one
// record type per command, and each record names its definition.
//
//   constinit const CommandDefinition<ObjectInspect> ObjectInspect::definition = {
//       .name = "object-inspect",
//       .summary = "Summarise a device ELF object as JSON",
//       .examples = "tarn-cli object-inspect kernel.o",
//       .add_arguments = [](ArgumentRegistry& arguments, ObjectInspect& command) {
//         arguments.positional("object", "OBJECT", command.object, "Device ELF object to summarise");
//       },
//       .run = run_object_inspect,
//   };
#pragma once

#include <expected>
#include <string_view>

#include "error.h"

namespace tarn_stack {

class ArgumentRegistry;

// Success, or the error the entry point reports.
using HandlerResult = std::expected<void, tarn_support::Error>;

template <class Record>
struct CommandDefinition {
  // The command's name on the command line.
  std::string_view name;
  // One line for the program's help listing.
  std::string_view summary;
  // More of the command's help, after its arguments (what a figure means);
  // none when empty.
  std::string_view details;
  // One or two typical invocations, one a line, that end the command's help.
  std::string_view examples;
  // Registers the arguments (and their defaults) that fill `command`.
  void (*add_arguments)(ArgumentRegistry& arguments, Record& command);
  // The handler: does the work, prints the result lines on standard output.
  HandlerResult (*run)(Record command);
};

// Prints one result line (a newline is added) on standard output, whole.
void print_line(std::string_view line);

}  // namespace tarn_stack
