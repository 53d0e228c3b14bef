// PackageError: the display text of every kind (prefix and payload), and
// the cause each kind carries into the front end's chain: the wrapped
// error for every kind but Invalid, which has none.
#include "package_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace tarn_package {
namespace {

TEST(PackageError, DisplayTextsAndCauses) {
  struct Case {
    PackageError error;
    PackageErrorKind kind;
    std::string display;
    std::string cause;  // empty: no cause
  };
  const std::vector<Case> cases = {
      {PackageError::capnp("Message ends prematurely in first word."), PackageErrorKind::Capnp,
       "Cap'n Proto error: Message ends prematurely in first word.", "Message ends prematurely in first word."},
      {PackageError::io(ENOENT), PackageErrorKind::Io, "I/O error: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 0"), PackageErrorKind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {PackageError::schema_enum(7), PackageErrorKind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.",
       "Enum value or union discriminant 7 was not present in the schema."},
      {PackageError::schema_enum(65535), PackageErrorKind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 65535 was not present in the schema.",
       "Enum value or union discriminant 65535 was not present in the schema."},
      {PackageError::invalid("application has no tiles"), PackageErrorKind::Invalid,
       "invalid package: application has no tiles", ""},
      {PackageError::invalid(""), PackageErrorKind::Invalid, "invalid package: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    // What the front end prints: the display text, then the cause, which
    // ends the chain.
    const tarn_support::Error chained = tarn_support::as_error(c.error);
    EXPECT_EQ(chained.text, c.display);
    if (c.cause.empty()) {
      EXPECT_EQ(chained.cause, nullptr);
    } else {
      ASSERT_NE(chained.cause, nullptr);
      EXPECT_EQ(chained.cause->text, c.cause);
      EXPECT_EQ(chained.cause->cause, nullptr);
    }
  }
}

}  // namespace
}  // namespace tarn_package
