// ElfError: each kind's display prefix, and which kinds carry the
// underlying description as their cause.
#include "elf_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarn_elf {
namespace {

TEST(ElfError, DisplayTextsAndCauses) {
  struct Case {
    ElfError error;
    std::string display;
    std::string cause;  // empty: none
  };
  const Case cases[] = {
      {ElfError::io(ENOENT), "I/O error: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {ElfError::object("not an ELF file"), "object error: not an ELF file", "not an ELF file"},
      {ElfError::tool("velc exited with status 1"), "tool failed: velc exited with status 1", ""},
      {ElfError::link("kernel object is not little-endian ELF32"),
       "link error: kernel object is not little-endian ELF32", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.cause ? c.error.cause->text : "", c.cause) << c.display;
    if (c.error.cause) {
      EXPECT_FALSE(c.error.cause->cause) << c.display;
    }
  }
  // The front end's form: the display text, then the cause.
  auto front = tarn_support::as_error(ElfError::object("bad section"));
  EXPECT_EQ(front.text, "object error: bad section");
  ASSERT_TRUE(front.cause);
  EXPECT_EQ(front.cause->text, "bad section");
}

}  // namespace
}  // namespace tarn_elf
