// The error report's layouts.
#include <gtest/gtest.h>

#include "error_report.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;
using tarn_support::share;

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(format_error_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(format_error_report(Error("read x", share(Error("No such file or directory (os error 2)")))),
            "Error: read x\n\nCaused by:\n    No such file or directory (os error 2)\n");
  Error chain("top", share(Error("middle\nsecond line", share(Error("bottom")))));
  EXPECT_EQ(format_error_report(chain),
            "Error: top\n\nCaused by:\n    0: middle\n       second line\n    1: bottom\n");
  Error single("top", share(Error("one\ntwo")));
  EXPECT_EQ(format_error_report(single), "Error: top\n\nCaused by:\n    one\n    two\n");

  // Control characters cannot reach the terminal; line breaks stay.
  Error crafted("empty or duplicate binding \x1b]0;owned\x07x\ny", share(Error("bad\r\x1b[2J")));
  EXPECT_EQ(format_error_report(crafted),
            "Error: empty or duplicate binding \\u{1b}]0;owned\\u{7}x\ny\n\nCaused by:\n    bad\\r\\u{1b}[2J\n");

  // Positions are right-aligned in five columns.
  Error deep("e");
  for (int i = 11; i >= 0; --i) deep = Error(std::to_string(i), share(std::move(deep)));
  std::string report = format_error_report(deep);
  EXPECT_NE(report.find("\n    0: 1\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: 11\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn_stack
