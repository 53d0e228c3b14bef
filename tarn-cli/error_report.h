// The report printed on standard error when a command fails.
#pragma once

#include <string>

#include "tarn_support.h"

namespace tarn_stack {

// "Error: MESSAGE", then, when there are causes, an empty line, "Caused by:"
// and the causes innermost last: one cause indented four spaces, several
// numbered from 0 and right-aligned in five columns. Continuation lines of a
// multi-line cause line up with the start of its first line.
std::string format_error_report(const tarn_support::Error& error);

}  // namespace tarn_stack
