// Error values shared by every subsystem.
//
// An error is a display text and an optional cause, which is itself an
// error; walking `cause` gives the chain that the front end prints under
// "Caused by:". Subsystem errors (ElfError, PackageError, ...) keep their own
// kind and message and turn into this form with `as_error` at the boundary.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tarn_support {

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text, std::shared_ptr<const Error> cause = nullptr)
      : text(std::move(text)), cause(std::move(cause)) {}
};

// The system's description of errno value `errnum` followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// An operating-system error as an error value with no cause.
Error os_error(int errnum);

// A shared, immutable copy for use as a cause.
inline std::shared_ptr<const Error> share(Error error) {
  return std::make_shared<const Error>(std::move(error));
}

// `message` with `cause` as its underlying error.
inline Error with_context(std::string message, Error cause) {
  return Error(std::move(message), share(std::move(cause)));
}

// Any subsystem error with `display()` and a `cause` member becomes an Error
// whose text is its display text and whose cause is its own cause.
template <class E>
  requires requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
    e.cause;
  }
Error as_error(const E& error) {
  return Error(error.display(), error.cause);
}

}  // namespace tarn_support
