// PackageError: the error value of the application-package subsystem.
//
// Five kinds, each with a fixed display prefix. Every kind except `Invalid`
// wraps an underlying error (the Cap'n Proto library's text, the operating
// system's description, the UTF-8 decoder's description, or the enum
// message), which is kept as `cause` so the front end prints it under
// "Caused by:".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "error.h"
#include "message_kind.h"
#include "owned_file.h"

namespace tarn_package {

// The readers and the report writer take their file as tarn-support's
// OwnedFile.
using tarn_support::OwnedFile;

enum class PackageErrorKind : std::uint8_t {
  Capnp,       // "Cap'n Proto error: " + the message reader's or writer's text
  Io,          // "I/O error: " + the system's description
  Utf8,        // "invalid UTF-8 text: " + the decoder's description
  SchemaEnum,  // "unknown schema enum value: " + "Enum value or union discriminant N was not present in the schema."
  Invalid,     // "invalid package: " + a fixed or formatted message
};

struct PackageError {
  using Kind = PackageErrorKind;

  Kind kind = Kind::Invalid;
  // The payload's own text (without the prefix).
  std::string message;
  // The wrapped error; null for `Invalid`.
  std::shared_ptr<const tarn_support::Error> cause;
  // Set when the reader was given the subsystem's other kind of file (a
  // package to the report reader, or a report to the package reader): what
  // the message is, so the front end can say so. Unknown otherwise.
  MessageKind found_kind = MessageKind::Unknown;

  // Prefix of the kind followed by `message`.
  std::string display() const;

  static PackageError capnp(std::string text);
  static PackageError io(int errnum);
  static PackageError utf8(std::string description);
  static PackageError schema_enum(std::uint16_t value);
  static PackageError invalid(std::string message);

  bool operator==(const PackageError& other) const { return kind == other.kind && message == other.message; }
};

template <class T>
using PackageResult = std::expected<T, PackageError>;

}  // namespace tarn_package
