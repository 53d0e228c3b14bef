// The folded-stack export: exact lines, the frame escaping (C1 and
// bidirectional controls too), the filters, and a failing sink.
#include <gtest/gtest.h>

#include <cerrno>

#include "control_texts.h"
#include "export_fixture.h"

namespace tarn_profile {
namespace {

using namespace tarn_profile_testing;

TEST(ExportFolded, OneLinePerStackWithSummedCycles) {
  const ProfileReport r = export_report();
  struct Case {
    const char* name;
    Query selection;
    std::size_t samples;
    std::string text;
  };
  // The count is of samples, not lines: with no filter, six samples fold into four lines. An empty
  // kernel or operation adds no separator, so idle stands alone and exchange has two frames.
  const Case cases[] = {
      {"everything", {}, 6,
       "compute;k\"q\\b :x \xEF\xBF\xBD;op:with space 16\n"
       "compute;matmul;layer0/mm 278\n"
       "exchange;layer0/exchange 300\n"
       "idle 16\n"},
      {"kind", {{.kind = StepKind::Compute}}, 4,
       "compute;k\"q\\b :x \xEF\xBF\xBD;op:with space 16\ncompute;matmul;layer0/mm 278\n"},
      {"tile and phase", {{.tiles = {7}, .phases = {1}}}, 2, "compute;matmul;layer0/mm 150\n"},
      {"nothing", {{.kernel = "absent"}}, 0, ""},
  };
  for (const Case& c : cases) {
    StringSink out;
    auto exported = export_folded(r, c.selection, out.sink());
    ASSERT_TRUE(exported) << c.name;
    EXPECT_EQ(*exported, c.samples) << c.name;
    // Comparing the whole text also fixes the line order, which follows the bytes of the stack: k
    // sorts before matmul.
    EXPECT_EQ(out.text, c.text) << c.name;
  }
}

TEST(ExportFolded, ControlsInKernelAndOperationAreReplaced) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    StringSink out;
    // One text serves as both kernel and operation, so both frames must go through the replacement
    // while the separators between them stay.
    ASSERT_TRUE(export_folded(report({tile(0, {sample(StepSpec{.operation = c.text, .kernel = c.text}, 0, 10)})}), {},
                              out.sink()));
    EXPECT_EQ(out.text, "compute;" + c.folded + ";" + c.folded + " 10\n") << c.text;
  }
}

TEST(ExportFolded, SinkFailureIsAWriteError) {
  // The sink refuses every piece, so the export stops at its first flush, whether among the lines
  // or after the last; both places wrap the errno alike.
  auto exported = export_folded(export_report(), {}, [](std::string_view) -> std::expected<void, int> {
    return std::unexpected(ENOSPC);
  });
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind, ExportErrorKind::Write);
  EXPECT_EQ(exported.error().display(), "cannot write the export: " + tarn_support::os_error_text(ENOSPC));
}

}  // namespace
}  // namespace tarn_profile
