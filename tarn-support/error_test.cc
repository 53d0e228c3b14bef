// Error values: operating-system texts and cause chains through as_error
// and with_context.
#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "error_chain.h"

namespace tarn_support {
namespace {

// Has just what as_error asks for, a display() that yields a string and a cause member, so the
// conversion is tested without a real subsystem error.
struct FakeSubsystemError {
  std::string message;
  std::shared_ptr<const Error> cause;
  std::string display() const { return "fake: " + message; }
};

TEST(Error, OsErrorTextEndsWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Error, SubsystemErrorKeepsItsCauseChain) {
  FakeSubsystemError inner{"bad", share(os_error(EACCES))};
  Error outer = with_context("read x", as_error(inner));
  EXPECT_EQ(outer.text, "read x");
  ASSERT_TRUE(outer.cause);
  EXPECT_EQ(outer.cause->text, "fake: bad");
  ASSERT_TRUE(outer.cause->cause);
  EXPECT_EQ(outer.cause->cause->text, "Permission denied (os error 13)");
  // The count leaves out outer itself: the two are "fake: bad" and the EACCES error that share()
  // placed below it.
  EXPECT_EQ(cause_count(outer), 2);
}

}  // namespace
}  // namespace tarn_support
