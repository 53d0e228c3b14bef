// DriverError: the one error value of the device driver.
//
// Five kinds, each with a fixed display prefix. `Io` carries the name of the
// step that failed and the operating-system error, which is also its cause;
// `Package` and `Elf` wrap a lower subsystem's error, which is their cause.
#pragma once

#include <memory>
#include <string>

#include "tarn_support.h"

namespace tarn_driver {

enum class DriverErrorKind { Io, Invalid, Timeout, Package, Elf };

struct DriverError {
  DriverErrorKind kind = DriverErrorKind::Invalid;
  // Io: the fixed text naming the failed step ("open TARN device"...).
  std::string operation;
  // Io: the errno value of the failure; 0 for a request that returned an
  // unexpected positive value (`message` then says which).
  int os_error = 0;
  // Invalid and Timeout: the message after the prefix. Package and Elf: the
  // wrapped error's display text.
  std::string message;
  std::shared_ptr<const tarn_support::Error> cause;

  static DriverError io(std::string operation, int errnum);
  // Io for a request that returned `value` (> 0) instead of 0: it set no
  // errno, so the error names the value ("unexpected return value 1").
  static DriverError unexpected_return(std::string operation, long value);
  static DriverError invalid(std::string message);
  static DriverError timeout(std::string message);
  // `error` is the package reader's or the ELF reader's error as a generic
  // error value (its text is the display text, its causes follow).
  static DriverError package(tarn_support::Error error);
  static DriverError elf(tarn_support::Error error);

  std::string display() const;
};

// An Io error for `operation` carrying the calling thread's current errno.
DriverError io_error(std::string operation);

}  // namespace tarn_driver
