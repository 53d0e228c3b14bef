// The error report's layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Whole reports, byte for byte: the boundary between one cause and two,
// indices that widen past one digit, continuation lines at the text column
// of a numbered cause, and a message of two lines.
TEST(ErrorReport, ExactLayouts) {
  struct Case {
    const char* name;
    Error error;
    std::string report;
  };
  auto chain = [](std::vector<std::string> texts) {
    Error error(texts.back());
    for (std::size_t i = texts.size() - 1; i-- > 0;) error = Error(texts[i], share(std::move(error)));
    return error;
  };
  std::vector<std::string> eleven{"top"};
  for (int i = 0; i < 11; ++i) eleven.push_back("cause " + std::to_string(i));
  eleven.back() = "last\nsecond line";
  const std::vector<Case> cases = {
      {"two causes", chain({"top", "a", "b"}), "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
      {"a message over two lines, no cause", Error("first\nsecond"), "Error: first\nsecond\n"},
      {"three lines in the first of two causes", chain({"top", "a\nb\nc", "d"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n       c\n    1: d\n"},
      {"eleven causes", chain(eleven),
       "Error: top\n\nCaused by:\n"
       "    0: cause 0\n    1: cause 1\n    2: cause 2\n    3: cause 3\n    4: cause 4\n"
       "    5: cause 5\n    6: cause 6\n    7: cause 7\n    8: cause 8\n    9: cause 9\n"
       "   10: last\n       second line\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_error_report(c.error), c.report) << c.name;
}

}  // namespace
}  // namespace tarn_stack
