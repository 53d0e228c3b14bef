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
//       .writes_document = [](const ObjectInspect&) { return true; },
//   };
#pragma once

#include <cstdio>
#include <expected>
#include <string_view>
#include <utility>

#include "error.h"

namespace tarn_stack {

class ArgumentRegistry;

// The process statuses: 0 success, 2 a usage error (the parser's own), and
// for a failed command the status its failure carries.
inline constexpr int failure_status = 1;
// A gate that found what it guards against (profile-diff
// --fail-on-regression finding a slower group), told apart from a failure.
inline constexpr int regression_status = 3;

// A failed command: the error the entry point reports, and the status the
// process ends with. Any Error converts into one with status 1.
struct CommandFailure : tarn_support::Error {
  int status = failure_status;

  CommandFailure(tarn_support::Error error, int status = failure_status)  // NOLINT: implicit, as an Error
      : tarn_support::Error(std::move(error)), status(status) {}
};

// Success, or the failure the entry point reports.
using HandlerResult = std::expected<void, CommandFailure>;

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
  // Whether the parsed command writes a document for another program on
  // standard output (JSON, a page, an export): its log lines then go to
  // standard error, so that the output is the document alone. Null means
  // never.
  bool (*writes_document)(const Record& command) = nullptr;
};

// Prints one result line (a newline is added) on standard output, whole.
void print_line(std::string_view line);
// The same on `stream`: a command whose document goes to standard output
// prints its result line on standard error.
void print_line(std::string_view line, std::FILE* stream);

}  // namespace tarn_stack
