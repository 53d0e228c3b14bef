// DriverError: the display text of each kind and the causes the front end's
// report prints after it.
#include <gtest/gtest.h>

#include <cerrno>

#include "driver_error.h"
#include "error_chain.h"

namespace tarn_driver {
namespace {

TEST(DriverError, DisplayTextsAndCauses) {
  auto io = DriverError::io("open TARN device", ENOENT);
  EXPECT_EQ(io.display(), "open TARN device: No such file or directory (os error 2)");
  ASSERT_TRUE(io.cause);
  EXPECT_EQ(io.cause->text, "No such file or directory (os error 2)");

  EXPECT_EQ(DriverError::invalid("NUL in path").display(), "invalid device data: NUL in path");
  EXPECT_FALSE(DriverError::invalid("x").cause);
  EXPECT_EQ(DriverError::timeout("hardware autoloader").display(), "device timeout: hardware autoloader");
  EXPECT_FALSE(DriverError::timeout("x").cause);

  tarn_support::Error package_error("invalid package: no tiles", tarn_support::share(tarn_support::Error("inner")));
  auto package = DriverError::package(package_error);
  EXPECT_EQ(package.display(), "package error: invalid package: no tiles");
  ASSERT_TRUE(package.cause);
  EXPECT_EQ(package.cause->text, "invalid package: no tiles");
  ASSERT_TRUE(package.cause->cause);
  EXPECT_EQ(package.cause->cause->text, "inner");
  EXPECT_EQ(DriverError::elf(tarn_support::Error("not an ELF file")).display(), "ELF error: not an ELF file");

  // The front end's form keeps the display text and the cause chain.
  auto front = tarn_support::as_error(io);
  EXPECT_EQ(front.text, io.display());
  EXPECT_EQ(tarn_support::cause_count(front), 1);
}

TEST(DriverError, IoErrorTakesTheCurrentErrno) {
  errno = EACCES;
  auto error = io_error("attach host buffer");
  EXPECT_EQ(error.kind, DriverErrorKind::Io);
  EXPECT_EQ(error.os_error, EACCES);
  EXPECT_EQ(error.display(), "attach host buffer: Permission denied (os error 13)");
}

// A request that returned a positive value set no errno: the error names
// the value instead of whatever errno held, and the same text is its cause.
TEST(DriverError, UnexpectedReturnNamesTheValue) {
  errno = ENOENT;
  auto error = DriverError::unexpected_return("start monitoring", 7);
  EXPECT_EQ(error.kind, DriverErrorKind::Io);
  EXPECT_EQ(error.os_error, 0);
  EXPECT_EQ(error.display(), "start monitoring: unexpected return value 7");
  ASSERT_TRUE(error.cause);
  EXPECT_EQ(error.cause->text, "unexpected return value 7");
  EXPECT_FALSE(error.cause->cause);
}

}  // namespace
}  // namespace tarn_driver
