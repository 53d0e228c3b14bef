// Operating-system errors as error values: the C library's description
// and the number.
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

}  // namespace tarn_support
