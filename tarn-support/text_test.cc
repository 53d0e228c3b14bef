// The text forms as reports show them.
#include "text.h"

#include <gtest/gtest.h>

#include <vector>

#include "control_texts.h"

namespace tarn_support {
namespace {

// Input and expected text sit side by side; the expectations are mostly raw literals, so a
// backslash there is a real character of the output.
TEST(Quoted, EscapesAsTheReportsShowThem) {
  struct Case {
    std::string input, expected;
  };
  // The NUL case passes its length, 5, because building a string from a plain literal stops at the
  // first NUL. "\xe2\x82" "A" is split since A is a hex digit and would join the escape before it.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable non-ASCII stays
      {"\xc2\x85", R"("\u{85}")"},                          // C1 control
      {"\xff", R"("\xff")"},                                // not UTF-8
      {"\xe2\x82" "A", R"("\xe2\x82A")"},                    // each byte of a broken sequence
      {"'single'", R"("'single'")"},
  };
  // The qualified name turns off argument-dependent lookup, which could otherwise find std::quoted
  // for a std::string argument.
  for (const auto& c : cases) EXPECT_EQ(tarn_support::quoted(c.input), c.expected) << c.input;
}

TEST(Escaped, LeavesPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string input, expected;
  };
  // The splits before "2J" and "evil" end the hex escape, as 2 and e are hex digits too.
  const std::vector<Case> cases = {
      {"", ""},
      {"velc 2.1 (build 7)", "velc 2.1 (build 7)"},
      {"a\"b\\c 'd'", "a\"b\\c 'd'"},                   // quotes and backslashes as they are
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"x\ny=1", R"(x\ny=1)"},                              // no forged line
      {"tab\there\r", R"(tab\there\r)"},
      {std::string("nul\0x", 5), R"(nul\0x)"},
      {"\x1b[31mred\x1b]0;title\x07", R"(\u{1b}[31mred\u{1b}]0;title\u{7})"},  // colour, title
      {"\xc2\x9b" "2J", R"(\u{9b}2J)"},                      // C1 control sequence introducer
      {"\xe2\x80\xae" "evil", R"(\u{202e}evil)"},            // bidi override
      {"\xff", R"(\xff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.input), c.expected) << c.input;
}

// Both forms escape C1 and bidirectional controls (and show each byte of
// ill-formed UTF-8), so that no text can send a terminal a control sequence
// or turn the line around it.
TEST(Quoted, C1AndBidirectionalControls) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    EXPECT_EQ(tarn_support::quoted(c.text), "\"" + c.quoted + "\"") << c.text;
    EXPECT_EQ(escaped(c.text), c.quoted) << c.text;  // no quote or backslash in these texts
  }
}

TEST(Hex, LowercaseWithoutLeadingZeros) {
  EXPECT_EQ(hex(0), "0");
  EXPECT_EQ(hex(0x28), "28");
  EXPECT_EQ(hex(0x4C000), "4c000");
  // The largest 64-bit value fills all sixteen digits, so a narrowing to 32 bits would show here.
  EXPECT_EQ(hex(0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
}

TEST(ListForm, CommaSeparatedInBrackets) {
  std::vector<std::uint32_t> none, some{1, 22, 333};
  EXPECT_EQ(list_form(none), "[]");
  EXPECT_EQ(list_form(some), "[1, 22, 333]");
  // 2^64 - 1 would print differently if the 64-bit overload narrowed its values or treated them as
  // signed.
  std::vector<std::uint64_t> big{18446744073709551615ull};
  EXPECT_EQ(list_form(big), "[18446744073709551615]");
}

}  // namespace
}  // namespace tarn_support
