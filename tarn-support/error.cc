#include "error.h"

#include <cstring>

#include <fmt/format.h>

namespace tarn_support {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

int cause_count(const Error& error) {
  int count = 0;
  for (const Error* link = error.cause.get(); link; link = link->cause.get()) ++count;
  return count;
}

}  // namespace tarn_support
