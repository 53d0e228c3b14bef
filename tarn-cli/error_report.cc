// Formats the error report: the message, then the chain of causes, each
// cause's continuation lines indented under its first. Messages may carry
// text from input files (a binding or call name), so every line is printed
// with its control characters escaped.
#include "error_report.h"

#include <vector>

#include <fmt/format.h>

namespace tarn_stack {
namespace {

// Appends `prefix` and `text`, continuation lines starting with `indent`.
void append_lines(std::string& out, std::string_view prefix, std::string_view text, std::string_view indent) {
  out += prefix;
  size_t start = 0;
  while (true) {
    size_t newline = text.find('\n', start);
    out += tarn_support::escaped(text.substr(start, newline - start));
    out += '\n';
    if (newline == std::string_view::npos) break;
    start = newline + 1;
    out += indent;
  }
}

}  // namespace

std::string format_error_report(const tarn_support::Error& error) {
  std::string out;
  append_lines(out, "Error: ", error.text, "");
  std::vector<const tarn_support::Error*> causes;
  for (const tarn_support::Error* link = error.cause.get(); link; link = link->cause.get()) causes.push_back(link);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_lines(out, "    ", causes[0]->text, "    ");
  } else {
    for (size_t i = 0; i < causes.size(); ++i) append_lines(out, fmt::format("{:>5}: ", i), causes[i]->text, "       ");
  }
  return out;
}

}  // namespace tarn_stack
