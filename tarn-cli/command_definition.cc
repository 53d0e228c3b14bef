// Result lines go out in one write each and are flushed at once, so they
// interleave with log lines in the order things happened.
#include "command_definition.h"

#include <cstdio>
#include <string>

namespace tarn_stack {

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarn_stack
