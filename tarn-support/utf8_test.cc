// UTF-8: the fault descriptions that package errors print, and the lossy
// conversion, one U+FFFD per maximal ill-formed subpart.
#include "utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn_support {
namespace {

constexpr const char* replacement = "\xEF\xBF\xBD";

std::string replaced(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece.empty() ? std::string_view(replacement) : piece;
  return out;
}

TEST(Utf8, DescribesTheFirstFaultAndReplacesEachMaximalSubpart) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
    std::string lossy;  // "" pieces stand for U+FFFD
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0", replaced({""})},
      // Overlong, surrogate and above U+10FFFF: the second byte is already
      // out of range, so every byte is a subpart of its own.
      {"ab\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 2", replaced({"ab", "", ""})},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced({"", "", ""})},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced({"", "", "", ""})},
      // A sequence broken after its well-formed start is one subpart.
      {"\xe2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 0", replaced({"", "A"})},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0", replaced({"", "x"})},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1", replaced({"x", ""})},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "invalid utf-8 sequence of 3 bytes from index 1",
       replaced({"a", "", "", "", "b", "", "c", "", "", "d"})},
      // Past and inside the eight-byte ASCII steps.
      {"0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 16", replaced({"0123456789abcdef", ""})},
      {"01234567\xe2\x82\xac" "89ab\xff", "invalid utf-8 sequence of 1 bytes from index 15",
       replaced({"01234567\xe2\x82\xac" "89ab", ""})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_error(c.text), c.fault) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault) << c.text;
    EXPECT_EQ(lossy_utf8(c.text), c.lossy) << c.text;
  }
}

TEST(Utf8, DecodesCodePoints) {
  const std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence sequence = decode_utf8(text, i);
    ASSERT_TRUE(sequence.valid);
    points.push_back(sequence.code_point);
    i += sequence.length;
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}));
}

}  // namespace
}  // namespace tarn_support
