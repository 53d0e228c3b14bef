// Where a command's one output document goes (the viewer page, an
// export): the file that -o names, replaced whole once it is complete
// (tarn_support::FileReplacement), or standard output when -o is "-",
// written as it is made.
//
//   auto output = DocumentOutput::open(command.output);
//   if (!output) ... output.error() is the errno ...
//   output->write(text); ...; output->commit();
//
// Standard output is written with write(2) on descriptor 1, so a failure
// (a closed pipe, a full device) is seen and reported; for that, opening it
// makes writing to a closed pipe an EPIPE error instead of the signal that
// would end the process without a word.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "file_replacement.h"
#include "value_parsers.h"

namespace tarn_stack {

// "-": the output name that means standard output.
bool is_standard_output(const Path& path);

// How an error names the output: "standard output", or the path as typed.
std::string output_name(const Path& path);

class DocumentOutput {
 public:
  // The replacement of the file `path`, or standard output for "-". The
  // error is the errno of creating the replacement.
  static std::expected<DocumentOutput, int> open(const Path& path,
                                                 tarn_support::Caching caching = tarn_support::Caching::Normal);

  // Appends text; the errno of a failed write.
  std::expected<void, int> write(std::string_view text);

  // Writes out what is buffered; a file then takes the place of its target.
  std::expected<void, int> commit();

  // The replacement being written, for a writer that needs its name or
  // descriptor (SQLite); null for standard output.
  tarn_support::FileReplacement* file() { return file_ ? &*file_ : nullptr; }

 private:
  explicit DocumentOutput(std::optional<tarn_support::FileReplacement> file) : file_(std::move(file)) {}
  std::expected<void, int> flush();

  std::optional<tarn_support::FileReplacement> file_;
  std::string buffer_;  // standard output's pending bytes
};

}  // namespace tarn_stack
