// profile-query's text lines written in pieces: the same lines as the
// records give, line for line, for a listing of thousands of samples of
// shared steps, handed to the sink in pieces of about 1 MiB that each end
// with a whole line; and a failed write ends the output.
#include "query_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "profile_steps.h"
#include "tarn_support.h"

namespace tarn_stack {
namespace {

using namespace tarn_cli_testing;

// 20 000 samples of a few shared steps (texts that quoting changes among
// them) on tiles that repeat.
ProfileReport many_samples() {
  std::vector<CycleSample> steps;
  for (std::uint32_t i = 0; i < 5; ++i)
    steps.push_back(sample({.operation = "op\"" + std::to_string(i), .kernel = i % 2 ? "k\\\x9b" : "", .phase = i,
                            .epoch = i % 3},
                           0, 0));
  ProfileReport report{1'000'000, {}};
  for (std::uint32_t entry = 0; entry < 10; ++entry) {
    TileProfile tile{entry % 4, {}};
    std::uint32_t cycle = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      const std::uint32_t length = 1 + (i * 13 + entry) % 50;
      tile.samples.push_back(CycleSample{steps[(i + entry) % 5].step, cycle, cycle + length});
      cycle += length;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

// The lines read literally off the records of `query`.
std::string lines_of_records(const tarn_profile::QueryReport& result) {
  std::string text = fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", result.tile_count,
                                 result.matched_sample_count, result.sample_count, result.profile_span_cycles,
                                 result.profile_span_ms);
  for (const auto& group : result.groups)
    text += fmt::format("name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} max={}\n",
                        tarn_support::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
                        group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset,
                        group.p95_cycles, group.maximum_cycles);
  for (const auto& sample : result.samples)
    text += fmt::format("sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}\n",
                        sample.physical_tile, sample.offset, sample.offset + sample.duration, sample.duration,
                        sample.phase, sample.epoch, tarn_support::quoted(sample.operation),
                        tarn_support::quoted(sample.kernel));
  return text;
}

TEST(QueryOutput, TextLinesComeInPiecesOfWholeLines) {
  const ProfileReport report = many_samples();
  for (std::size_t limit : {0u, 1u, 20000u, 30000u}) {
    SCOPED_TRACE(limit);
    tarn_profile::Query query;
    query.group_by = tarn_profile::GroupBy::Tile;
    query.sample_limit = limit;
    std::vector<std::string> pieces;
    const tarn_profile::TextSink sink = [&](std::string_view piece) -> std::expected<void, int> {
      pieces.emplace_back(piece);
      return {};
    };
    tarn_profile::PieceBuffer out(sink);
    ASSERT_TRUE(write_query_lines(tarn_profile::query_for_streaming(report, query), out));
    ASSERT_TRUE(out.flush());
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, lines_of_records(tarn_profile::query(report, query)));
    if (limit >= 20000) {
      EXPECT_GE(pieces.size(), 2u);  // about 1.7 MB of lines
    }
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].size(), std::size_t{1} << 20);
      EXPECT_LT(pieces[i].size(), (std::size_t{1} << 20) + 4096);
      EXPECT_EQ(pieces[i].back(), '\n');
    }
  }
}

TEST(QueryOutput, AFailedWriteEndsTheLines) {
  const ProfileReport report = many_samples();
  tarn_profile::Query query;
  query.sample_limit = 20000;
  int writes = 0;
  const tarn_profile::TextSink sink = [&](std::string_view) -> std::expected<void, int> {
    ++writes;
    return std::unexpected(ENOSPC);
  };
  tarn_profile::PieceBuffer out(sink);
  auto written = write_query_lines(tarn_profile::query_for_streaming(report, query), out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ENOSPC);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tarn_stack
