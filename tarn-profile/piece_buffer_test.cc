// The piece buffer hands a sink pieces of about 1 MiB, whole records each,
// nothing when empty, and passes a failed write's errno up.
#include "piece_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace tarn_profile {
namespace {

TEST(PieceBuffer, HandsOverPiecesOfAboutAMebibyte) {
  std::vector<std::size_t> pieces;
  int failure = 0;
  const TextSink sink = [&](std::string_view text) -> std::expected<void, int> {
    if (failure != 0) return std::unexpected(failure);
    pieces.push_back(text.size());
    return {};
  };
  PieceBuffer buffer(sink);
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
  EXPECT_EQ(flushed.error(), ENOSPC);
}

}  // namespace
}  // namespace tarn_profile
