// Internal: UTF-8 validation with a description of the first fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn_package::detail {

// Nothing when `text` is well-formed UTF-8; otherwise a description such as
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8
// byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace tarn_package::detail
