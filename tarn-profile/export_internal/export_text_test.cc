// The text pieces of the exports: the folded-stack frame's replacements
// (the format has no quoting), texts made valid UTF-8 only when they are
// not, and the buffer that hands a sink pieces of about 1 MiB.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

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

TEST(ExportText, ValidUtf8IsTheTextItselfUnlessItMustChange) {
  std::string scratch = "untouched";
  const std::string good = "caf\xc3\xa9";
  EXPECT_EQ(valid_utf8(good, scratch).data(), good.data());
  EXPECT_EQ(scratch, "untouched");
  const std::string bad = "a\xc0\xaf";
  EXPECT_EQ(valid_utf8(bad, scratch), "a" + fffd + fffd);
  EXPECT_EQ(valid_utf8(bad, scratch).data(), scratch.data());
}

TEST(ExportText, SinkBufferHandsOverPiecesOfAboutAMebibyte) {
  std::vector<std::size_t> pieces;
  int failure = 0;
  const ExportSink sink = [&](std::string_view text) -> std::expected<void, int> {
    if (failure != 0) return std::unexpected(failure);
    pieces.push_back(text.size());
    return {};
  };
  SinkBuffer buffer(sink);
  const std::string record(1000, 'x');
  for (int i = 0; i < 2100; ++i) {
    buffer.text() += record;
    ASSERT_TRUE(buffer.maybe_flush());
  }
  ASSERT_TRUE(buffer.flush());
  ASSERT_TRUE(buffer.flush());  // nothing left: nothing handed over
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1049000, 1049000, 2000}));

  buffer.text() += "more";
  failure = ENOSPC;
  auto flushed = buffer.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, ExportErrorKind::Write);
}

}  // namespace
}  // namespace tarn_profile::export_internal
