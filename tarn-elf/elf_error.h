// ElfError: the one error type of the object tools (inspection, linking,
// relocation and the kernel toolchain).
//
// Its display text is a fixed prefix per kind followed by the message. Io and
// Object errors wrap an underlying error (the operating system's or the ELF
// reader's description), which becomes the first cause in the front end's
// error report.
#pragma once

#include <memory>
#include <string>

#include "tarn_support.h"

namespace tarn_elf {

enum class ElfErrorKind {
  Io,      // "I/O error: "
  Object,  // "object error: "
  Tool,    // "tool failed: "
  Link,    // "link error: "
};

struct ElfError {
  ElfErrorKind kind;
  std::string message;
  std::shared_ptr<const tarn_support::Error> cause;

  std::string display() const;

  // An operating-system error, errno `errnum`; the message and the cause are
  // both "<description> (os error N)".
  static ElfError io(int errnum);
  // An operating-system error while doing `what` ("cannot put kernel cache
  // entry PATH in place"): `what` is the message, the system's description
  // the cause.
  static ElfError io(std::string what, int errnum);
  // An error reported by the ELF reader (or found while checking the
  // structure it describes), with `description` as message and cause.
  static ElfError object(std::string description);
  static ElfError tool(std::string message);
  static ElfError link(std::string message);
};

}  // namespace tarn_elf
