// Construction and display text of PackageError.
#include "package_error.h"

#include <fmt/format.h>

namespace tarn_package {

namespace {

// The returned views point at string literals, so they stay valid for the whole run.
std::string_view prefix(PackageErrorKind kind) {
  switch (kind) {
    case PackageErrorKind::Capnp: return "Cap'n Proto error: ";
    case PackageErrorKind::Io: return "I/O error: ";
    case PackageErrorKind::Utf8: return "invalid UTF-8 text: ";
    case PackageErrorKind::SchemaEnum: return "unknown schema enum value: ";
    case PackageErrorKind::Invalid: return "invalid package: ";
  }
  // Reached only when `kind` holds a value outside the enumerators, for instance after a cast.
  return "invalid package: ";
}

PackageError wrapping(PackageErrorKind kind, std::string text) {
  // Must come before the move below, which would leave `text` unspecified for the cause.
  auto cause = tarn_support::share(tarn_support::Error(text));
  return PackageError{kind, std::move(text), std::move(cause)};
}

}  // namespace

// `schema_enum(7)` displays as "unknown schema enum value: Enum value or union discriminant 7 was
// not present in the schema."
std::string PackageError::display() const {
  std::string text(prefix(kind));
  text += message;
  return text;
}

PackageError PackageError::capnp(std::string text) { return wrapping(Kind::Capnp, std::move(text)); }

PackageError PackageError::io(int errnum) {
  // Message and cause both come from the passed `errnum`, not from the current `errno`.
  return PackageError{Kind::Io, tarn_support::os_error_text(errnum), tarn_support::share(tarn_support::os_error(errnum))};
}

PackageError PackageError::utf8(std::string description) { return wrapping(Kind::Utf8, std::move(description)); }

PackageError PackageError::schema_enum(std::uint16_t value) {
  return wrapping(Kind::SchemaEnum,
                  fmt::format("Enum value or union discriminant {} was not present in the schema.", value));
}

// The null cause doesn't affect equality, which compares kind and message only.
PackageError PackageError::invalid(std::string message) { return PackageError{Kind::Invalid, std::move(message), nullptr}; }

}  // namespace tarn_package
