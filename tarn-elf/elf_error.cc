// ElfError: display prefixes per kind and the constructors that keep the
// underlying description as the cause.
#include "elf_error.h"

namespace tarn_elf {

std::string ElfError::display() const {
  switch (kind) {
    case ElfErrorKind::Io: return "I/O error: " + message;
    case ElfErrorKind::Object: return "object error: " + message;
    case ElfErrorKind::Tool: return "tool failed: " + message;
    case ElfErrorKind::Link: return "link error: " + message;
  }
  // Reached only if `kind` holds a value outside the four cases; the message then stands without a
  // prefix.
  return message;
}

// The system's text serves as both message and cause.
ElfError ElfError::io(int errnum) {
  std::string text = tarn_support::os_error_text(errnum);
  return ElfError{ElfErrorKind::Io, text, tarn_support::share(tarn_support::Error(text))};
}

// Here the system's text is kept in the cause alone, so display() shows just `what`.
ElfError ElfError::io(std::string what, int errnum) {
  return ElfError{ElfErrorKind::Io, std::move(what), tarn_support::share(tarn_support::os_error(errnum))};
}

ElfError ElfError::object(std::string description) {
  // Copies the description before the next line moves it away.
  auto cause = tarn_support::share(tarn_support::Error(description));
  return ElfError{ElfErrorKind::Object, std::move(description), std::move(cause)};
}

// Tool and link errors carry a null cause, so code that follows causes must allow for that.
ElfError ElfError::tool(std::string message) { return ElfError{ElfErrorKind::Tool, std::move(message), nullptr}; }

ElfError ElfError::link(std::string message) { return ElfError{ElfErrorKind::Link, std::move(message), nullptr}; }

}  // namespace tarn_elf
