// profile-render --baseline: the comparison page is the plain page with the
// baseline's block and the comparison's script added before the closing
// body tag, and nothing else changed; a bad baseline (or profile) is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "package_builder.h"
#include "profile_comparison.h"
#include "profile_html.h"
#include "profile_steps.h"
#include "tarn_profile.h"
#include "testing/process.h"

namespace tarn_stack {
namespace {

using namespace tarn_cli_testing;

// A report with one compute step at 1 GHz that starts at cycle 100 and lasts the given time. Two
// calls with different lengths differ in nothing but the end cycle, as a baseline and a new run
// would.
ProfileReport run_of(std::uint32_t matmul_cycles) {
  ProfileStep matmul;
  matmul.kind = tarn_package::ProfileStepKind::Compute;
  matmul.operation = "layer0/matmul";
  matmul.kernel = "matmul";
  const auto step = tarn_package::share_step(matmul);
  return ProfileReport{1'000'000'000, {TileProfile{0, {CycleSample{step, 100, 100 + matmul_cycles}}}}};
}

TEST(ProfileComparisonPage, IsThePlainPageWithTheComparisonBeforeTheBodyEnds) {
  tarn_testing::ScratchDir dir;
  tarn_package_builder::write_profile(dir / "base.tprof", run_of(1000));
  tarn_package_builder::write_profile(dir / "new.tprof", run_of(1500));
  auto result = tarn_testing::run_cli({"profile-render", "new.tprof", "-o", "page.html", "--baseline", "base.tprof"},
                                      {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "profile=new.tprof tiles=1 output=page.html\n");

  PageBaseline baseline{.profile = "base.tprof"};
  const std::string addition = profile_comparison_addition(run_of(1000), &baseline);
  const std::string plain =
      render_profile_html(run_of(1500), page_facts_json({.profile = "new.tprof", .selection = {}, .baseline = baseline}))
          .value();
  const std::size_t body_end = plain.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos);
  EXPECT_TRUE(tarn_testing::read_file(dir / "page.html") ==
              plain.substr(0, body_end) + addition + plain.substr(body_end));

  // The addition: the baseline's document in a block the browser does not
  // run, then the comparison's style and script.
  const std::string opening = "<script type=\"application/x-tarn-profile\" id=\"baseline-data\">\nconst DATA = ";
  ASSERT_EQ(addition.rfind(opening, 0), 0u);
  const std::string document = profile_document_json(tarn_profile::condensed_report(run_of(1000)));
  EXPECT_EQ(addition.substr(opening.size(), document.size() + 12), document + ";\n</script>\n");
  EXPECT_EQ(addition.substr(opening.size() + document.size() + 12), profile_comparison_template());
  EXPECT_NE(profile_comparison_template().find("TarnComparison"), std::string_view::npos);
}

TEST(ProfileComparisonPage, Failures) {
  tarn_testing::ScratchDir dir;
  tarn_package_builder::write_profile(dir / "ok.tprof", run_of(10));
  tarn_package_builder::write_profile(dir / "v5.tprof", ProfileReport{}, {.schema_version = 5});
  struct Case {
    std::string profile;
    std::string baseline;
    std::string err;
  };
  for (const Case& c : {
           Case{"ok.tprof", "missing.tprof",
                "Error: reading baseline report missing.tprof\n\nCaused by:\n    No such file or directory (os error 2)\n"},
           Case{"ok.tprof", "v5.tprof",
                "Error: reading baseline report v5.tprof\n\nCaused by:\n    invalid package: unsupported profile schema "
                "version 5\n"},
           // With two reports read, the profile's own failure names it too.
           Case{"v5.tprof", "ok.tprof",
                "Error: reading report v5.tprof\n\nCaused by:\n    invalid package: unsupported profile schema "
                "version 5\n"},
           Case{"missing.tprof", "ok.tprof",
                "Error: reading report missing.tprof\n\nCaused by:\n    No such file or directory (os error 2)\n"},
       }) {
    auto result = tarn_testing::run_cli({"profile-render", c.profile, "-o", "page.html", "--baseline", c.baseline},
                                        {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "page.html"));
  }
  // The page may not replace the baseline it is made from.
  auto over = tarn_testing::run_cli({"profile-render", "ok.tprof", "-o", "v5.tprof", "--baseline", "v5.tprof"},
                                    {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "Error: output v5.tprof is the same file as input v5.tprof\n");
}

// A baseline of four tiles that run the same two steps, each tile with its
// own step objects or all of them sharing one set (a report read on two
// threads holds some of each): the page compares per-step totals, so its
// addition is the same bytes either way.
TEST(ProfileComparisonPage, BaselineBytesDoNotDependOnSharedStepObjects) {
  auto baseline = [](bool shared) {
    ProfileStep matmul, relu;
    matmul.kind = relu.kind = tarn_package::ProfileStepKind::Compute;
    matmul.operation = "layer0/matmul";
    relu.operation = "layer0/relu";
    auto matmul_step = tarn_package::share_step(matmul), relu_step = tarn_package::share_step(relu);
    ProfileReport report{1'000'000'000, {}};
    for (std::uint32_t t = 0; t < 4; ++t) {
      if (!shared) matmul_step = tarn_package::share_step(matmul), relu_step = tarn_package::share_step(relu);
      report.tiles.push_back(TileProfile{t, {CycleSample{relu_step, 0, 10}, CycleSample{matmul_step, 10, 110 + t},
                                             CycleSample{relu_step, 110 + t, 130}}});
    }
    return report;
  };
  const std::string shared = profile_comparison_addition(baseline(true));
  EXPECT_TRUE(shared == profile_comparison_addition(baseline(false)));
}

}  // namespace
}  // namespace tarn_stack
