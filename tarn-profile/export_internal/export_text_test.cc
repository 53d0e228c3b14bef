// The text pieces of the exports: the folded-stack frame's replacements
// (the format has no quoting; C1 and bidirectional controls among them)
// and texts made valid UTF-8 only when they are not.
#include <gtest/gtest.h>

#include "control_texts.h"
#include "export_internal/export_text.h"

namespace tarn_profile::export_internal {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(ExportText, FoldedFrameReplacesWhatWouldEndAFrameOrALine) {
  struct Case {
    std::string text;
    std::string frame;
  };
  const Case cases[] = {
      {"layer0/mm", "layer0/mm"},
      {"a;b;", "a:b:"},
      {"line\nbreak\ttab\r\x01\x1f\x7f.", "line break tab    ."},
      {"\"q\" \\ caf\xc3\xa9 \xe2\x82\xac", "\"q\" \\ caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff;\xe2\x82", "bad" + fffd + ":" + fffd},
      {"\xed\xa0\x80x", fffd + fffd + fffd + "x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "kind;";  // appended to what is there
    append_folded_frame(out, c.text);
    EXPECT_EQ(out, "kind;" + c.frame) << c.text;
  }
}

// C1 and bidirectional controls become spaces like the ASCII controls:
// the frame can still not send a terminal a control sequence or turn the
// line around when the file is shown.
TEST(ExportText, FoldedFrameReplacesC1AndBidirectionalControls) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    std::string out;
    append_folded_frame(out, c.text);
    EXPECT_EQ(out, c.folded) << c.text;
  }
}

TEST(ExportText, ValidUtf8IsTheTextItselfUnlessItMustChange) {
  std::string scratch = "untouched";
  const std::string good = "caf\xc3\xa9";
  EXPECT_EQ(valid_utf8(good, scratch).data(), good.data());
  EXPECT_EQ(scratch, "untouched");
  const std::string bad = "a\xc0\xaf";
  EXPECT_EQ(valid_utf8(bad, scratch), "a" + fffd + fffd);
  EXPECT_EQ(valid_utf8(bad, scratch).data(), scratch.data());
}

}  // namespace
}  // namespace tarn_profile::export_internal
