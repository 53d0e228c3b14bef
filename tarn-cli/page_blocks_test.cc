// The viewer page's data blocks: written with any block limit, the blocks'
// texts put together are the one block's text byte for byte, each block
// ends where a sample or a tile ends and stays within the limit, and a page
// whose document fits one block is the page it always was.
#include "page_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_html.h"
#include "profile_steps.h"
#include "testing/process.h"

namespace tarn_stack {
namespace {

using namespace tarn_cli_testing;

// Tiles of uneven lengths, an empty one among them and at the end, and
// samples whose numbers have from one to ten digits.
ProfileReport uneven_report() {
  ProfileStep compute;
  compute.kind = tarn_package::ProfileStepKind::Compute;
  compute.operation = "layer0/matmul";
  compute.kernel = "matmul";
  compute.metadata = {{"shape", "64x64"}};
  ProfileStep exchange;
  exchange.operation = "layer0/exchange";
  exchange.exchange_event_cycles = 300;
  exchange.exchange_activities = {{tarn_package::ProfileExchangeActivityKind::Send, 0, 100}};
  const auto compute_step = tarn_package::share_step(compute);
  const auto exchange_step = tarn_package::share_step(exchange);
  ProfileReport report{1'500'000'000, {}};
  const std::uint32_t lengths[] = {3, 0, 1, 40, 7, 2000, 0};
  for (std::uint32_t t = 0; t < std::size(lengths); ++t) {
    TileProfile tile{t * 3, {}};
    std::uint32_t at = 5 + t;
    for (std::uint32_t s = 0; s < lengths[t]; ++s) {
      const std::uint32_t length = s % 5 == 4 ? 4'000'000'000u : 1 + s * 37 % 1000;
      tile.samples.push_back(CycleSample{s % 3 == 0 ? exchange_step : compute_step, at, at + length});
      at += length;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

struct Block {
  std::string id;
  std::string text;
};

// The data blocks of `html` in order, and the page with each separator
// between two blocks taken out.
std::pair<std::vector<Block>, std::string> blocks_of(const std::string& html) {
  const std::string opening = "<script type=\"application/x-tarn-profile\" id=\"";
  std::vector<Block> blocks;
  std::string joined;
  std::size_t at = html.find(opening);
  joined.append(html, 0, at);
  while (at != std::string::npos) {
    const std::size_t id_end = html.find('"', at + opening.size());
    const std::size_t text_start = html.find('>', id_end) + 1;
    const std::size_t text_end = html.find("</script>", text_start);
    Block block{html.substr(at + opening.size(), id_end - at - opening.size()),
                html.substr(text_start, text_end - text_start)};
    if (!block.id.starts_with("profile-data")) break;  // the baseline's block, not part of the document
    if (blocks.empty()) joined.append(html, at, text_start - at);
    joined += block.text;
    blocks.push_back(std::move(block));
    const std::size_t next = html.find(opening, text_end);
    if (next != text_end + std::string_view("</script>\n").size() ||
        html.compare(next + opening.size(), 12, "profile-data") != 0) {
      joined.append(html, text_end);
      break;
    }
    at = next;
  }
  return {blocks, joined};
}

TEST(PageBlocks, PutTogetherTheyAreTheOneBlockAndEndBetweenSamples) {
  const ProfileReport report = uneven_report();
  const std::string one_block = render_profile_html(report, R"({"profile":"r.tprof"})").value();
  const std::string block_text = "\nconst DATA = " + profile_document_json(report) + ";\n";
  // The tables come to some 300 bytes: limits below them keep them whole in
  // the first block, which alone grows beyond the limit.
  for (std::size_t limit : {most_block_bytes, std::size_t{1} << 20, std::size_t{20000}, std::size_t{4096},
                            std::size_t{1000}, std::size_t{400}, std::size_t{64}, std::size_t{1}}) {
    SCOPED_TRACE(limit);
    tarn_testing::ScratchDir dir;
    auto output = DocumentOutput::open(dir / "page.html").value();
    const auto written =
        write_profile_html(report, output, {.facts = R"({"profile":"r.tprof"})", .most_block_bytes = limit});
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(output.commit().has_value());
    const std::string html = tarn_testing::read_file(dir / "page.html");
    const auto [blocks, joined] = blocks_of(html);

    ASSERT_EQ(blocks.size(), written->blocks);
    std::string together;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      EXPECT_EQ(blocks[n].id, block_id(n + 1));
      together += blocks[n].text;
    }
    EXPECT_TRUE(together == block_text) << "the blocks do not make the document";
    EXPECT_TRUE(joined == one_block) << "outside its blocks the page differs from the one-block page";
    if (block_text.size() <= limit) {
      EXPECT_EQ(blocks.size(), 1u);
      EXPECT_TRUE(html == one_block) << "a document that fits one block changed";
    } else {
      EXPECT_GE(blocks.size(), block_text.size() / std::max<std::size_t>(limit, 40));
    }
    const std::size_t tables = block_text.find("\"tiles\":[") + 9;
    EXPECT_EQ(written->oversize, tables > limit);
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      const std::string& text = blocks[n].text;
      // Below the length of a sample a block holds one sample.
      if (limit >= 100 && (n > 0 || tables <= limit)) {
        EXPECT_LE(text.size(), limit) << "block " << n + 1;
      }
      if (n + 1 == blocks.size()) continue;
      // A sample's "]" (after a digit) or a tile's "}" ends every block but
      // the last.
      ASSERT_GE(text.size(), 2u);
      const char end = text.back();
      EXPECT_TRUE(end == '}' || (end == ']' && text[text.size() - 2] >= '0' && text[text.size() - 2] <= '9'))
          << "block " << n + 1 << " ends in " << text.substr(text.size() - 2);
    }
  }
}

// The sink's failure stops the writing: nothing is passed on after it.
TEST(PageBlocks, StopAtTheFirstFailedWrite) {
  std::string out;
  int calls = 0;
  PageBlocks blocks(
      [&](std::string_view text) {
        if (++calls == 3) return false;
        out += text;
        return true;
      },
      10, 0);
  EXPECT_TRUE(blocks.write_whole("{\"tiles\":["));
  EXPECT_TRUE(blocks.write_samples("{\"p\":1,\"s\":[[1,2]"));
  EXPECT_FALSE(blocks.write_samples(",[3,4]"));
  EXPECT_FALSE(blocks.write_end("]}]};\n"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(out, "{\"tiles\":[{\"p\":1,\"s\":[[1,2]");
}

}  // namespace
}  // namespace tarn_stack
