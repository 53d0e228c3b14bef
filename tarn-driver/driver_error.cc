/*
 * Builds and prints the driver's errors. The named constructors fill only the fields their kind
 * uses, and display later picks the text from kind and those fields, so a field left at its
 * default for one kind carries no meaning there. Io, Package and Elf errors also keep the lower
 * error as a shared cause, which callers can walk separately from the text.
 */
#include "driver_error.h"

#include <cerrno>
#include <utility>

namespace tarn_driver {

DriverError DriverError::io(std::string operation, int errnum) {
  DriverError error;
  error.kind = DriverErrorKind::Io;
  error.operation = std::move(operation);
  error.os_error = errnum;
  error.cause = tarn_support::share(tarn_support::os_error(errnum));
  return error;
}

DriverError DriverError::unexpected_return(std::string operation, long value) {
  DriverError error;
  error.kind = DriverErrorKind::Io;
  error.operation = std::move(operation);
  // os_error stays 0, and the non-empty message makes display skip the errno text.
  error.message = "unexpected return value " + std::to_string(value);
  error.cause = tarn_support::share(tarn_support::Error(error.message));
  return error;
}

DriverError DriverError::invalid(std::string message) {
  DriverError error;
  error.kind = DriverErrorKind::Invalid;
  error.message = std::move(message);
  return error;
}

DriverError DriverError::timeout(std::string message) {
  DriverError error;
  error.kind = DriverErrorKind::Timeout;
  error.message = std::move(message);
  return error;
}

DriverError DriverError::package(tarn_support::Error wrapped) {
  DriverError error;
  error.kind = DriverErrorKind::Package;
  // The text is copied before the next line moves wrapped away into the cause.
  error.message = wrapped.text;
  error.cause = tarn_support::share(std::move(wrapped));
  return error;
}

DriverError DriverError::elf(tarn_support::Error wrapped) {
  DriverError error;
  error.kind = DriverErrorKind::Elf;
  error.message = wrapped.text;
  error.cause = tarn_support::share(std::move(wrapped));
  return error;
}

std::string DriverError::display() const {
  switch (kind) {
    case DriverErrorKind::Io:
      return operation + ": " + (message.empty() ? tarn_support::os_error_text(os_error) : message);
    case DriverErrorKind::Invalid:
      return "invalid device data: " + message;
    case DriverErrorKind::Timeout:
      return "device timeout: " + message;
    case DriverErrorKind::Package:
      return "package error: " + message;
    case DriverErrorKind::Elf:
      return "ELF error: " + message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return message;
}

DriverError io_error(std::string operation) { return DriverError::io(std::move(operation), errno); }

}  // namespace tarn_driver
