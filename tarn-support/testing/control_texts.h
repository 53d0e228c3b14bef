// Texts with C1 and bidirectional controls, for the tests of every writer
// that shows a text to people or programs: each control on its own, one
// mixed with well-formed characters beyond ASCII, the characters just
// outside the escaped ranges, ASCII controls, and ill-formed UTF-8 (among
// it overlong forms of controls, which must not decode as controls). Each
// row holds the text and what each form makes of it.
#pragma once

#include <string>
#include <vector>

namespace tarn_testing {

struct ControlText {
  std::string text;
  // Between the quotes of a JSON string (the default rule).
  std::string json;
  // As a frame of the folded export.
  std::string folded;
  // Between the quotes of the quoted form of the text reports.
  std::string quoted;
  // Whether the text is well-formed UTF-8 (only such texts can be in a
  // report file).
  bool well_formed = true;
};

inline const std::string replacement_character = "\xEF\xBF\xBD";

inline std::vector<ControlText> control_texts() {
  const std::string& fffd = replacement_character;
  return {
      {"\xc2\x80", "\\u0080", " ", "\\u{80}"},
      {"\xc2\x9b" "2J", "\\u009b2J", " 2J", "\\u{9b}2J"},  // CSI, then "erase the screen"
      {"\xc2\x9f", "\\u009f", " ", "\\u{9f}"},
      {"a\xd8\x9c" "b", "a\\u061cb", "a b", "a\\u{61c}b"},  // Arabic letter mark
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f", "  ", "\\u{200e}\\u{200f}"},  // LRM, RLM
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e", "     ",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069", "    ",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      // A kernel that would show as "é😀live".
      {"\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xae" "evil", "\xc3\xa9\xf0\x9f\x98\x80\\u202eevil",
       "\xc3\xa9\xf0\x9f\x98\x80 evil", "\xc3\xa9\xf0\x9f\x98\x80\\u{202e}evil"},
      // Neighbours of the ranges, kept: U+00A0, U+061B, U+2010, U+202F.
      {"\xc2\xa0\xd8\x9b\xe2\x80\x90\xe2\x80\xaf", "\xc2\xa0\xd8\x9b\xe2\x80\x90\xe2\x80\xaf",
       "\xc2\xa0\xd8\x9b\xe2\x80\x90\xe2\x80\xaf", "\xc2\xa0\xd8\x9b\xe2\x80\x90\xe2\x80\xaf"},
      {"\x1b[31m", "\\u001b[31m", " [31m", "\\u{1b}[31m"},
      {"\xc2" "A", fffd + "A", fffd + "A", "\\xc2A", false},  // a lead byte without its follower
      {"x\xe2\x80", "x" + fffd, "x" + fffd, "x\\xe2\\x80", false},  // U+2000 block cut short
      {"\xc0\x9b", fffd + fffd, fffd + fffd, "\\xc0\\x9b", false},  // overlong ESC
      {"\xe0\x82\x9b", fffd + fffd + fffd, fffd + fffd + fffd, "\\xe0\\x82\\x9b", false},  // overlong CSI
  };
}

}  // namespace tarn_testing
