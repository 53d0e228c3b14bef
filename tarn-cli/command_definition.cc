// Result lines go out in one write each and are flushed at once, so they
// interleave with log lines in the order things happened.
//
// Tested from far away, where it matters: every command's test compares
// its standard output exactly, and profile_inspect_test.cc checks that the
// result line comes before the "command completed" log line.
#include "command_definition.h"

#include <cstdio>
#include <string>

namespace tarn_stack {

void print_line(std::string_view line) { print_line(line, stdout); }

void print_line(std::string_view line, std::FILE* stream) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace tarn_stack
