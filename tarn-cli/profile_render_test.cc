// profile-render: the compact profile document (interning order, shared
// steps, metadata sets, wrap-around cycles, script-safe escaping, C1 and
// bidirectional controls kept), the page it goes into, and the command run
// as a binary.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "control_texts.h"
#include "package_builder.h"
#include "page_facts.h"
#include "profile_html.h"
#include "tarn_support.h"
#include "testing/process.h"

namespace tarn_stack {
namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileExchangeActivityKind;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_package::TileProfile;

// The exchange cycles and activities stay as the builder leaves them. The expected texts below
// count on 0 cycles and an empty activity set for such steps, as in the row [1,2,2,3,0,1,0]; a
// caller that needs others sets them on the returned step.
ProfileStep make(std::string operation, std::string kernel, ProfileStepKind kind, std::uint32_t phase,
                 std::uint32_t epoch, std::vector<tarn_package::ProfileMetadata> metadata = {}) {
  ProfileStep step = tarn_package_builder::make_step(0, kind, std::move(operation), std::move(kernel));
  step.phase = phase;
  step.epoch = epoch;
  step.metadata = std::move(metadata);
  return step;
}

// Every sample gets its own copy of its step, as a report built by hand
// would; equal copies must still become one step of the document.
CycleSample at(const ProfileStep& step, std::uint32_t start, std::uint32_t end) {
  return CycleSample{tarn_package::share_step(step), start, end};
}

// Two tiles whose counters sit on either side of a wrap. Tile 7 starts at
// 0xffffff00, tile 2 at 0x100: the base cycle is 0xffffff00.
ProfileReport mixed_report() {
  // Walked first, so it takes the lowest indices: "a" is string 0 and "b" 1, then "op" 2 and "k"
  // 3. Changing its texts renumbers much of the expected document.
  const ProfileStep p = make("op", "k", ProfileStepKind::Compute, 1, 2, {{"a", "b"}});
  // Missing metadata and an empty kernel still take table entries: the empty pair list becomes
  // metadata set 1, and the empty text becomes string 5, after "xfer" at 4.
  ProfileStep q = make("xfer", "", ProfileStepKind::Exchange, 3, 0);
  q.exchange_event_cycles = 500;
  // Send is written as 0 and Receive as 1, so this list becomes activity set 1,
  // [[0,10,20],[1,30,40]]. Set 0 is the empty list of the sample before it.
  q.exchange_activities = {{ProfileExchangeActivityKind::Send, 10, 20}, {ProfileExchangeActivityKind::Receive, 30, 40}};
  const ProfileStep r = make("</script><img src=x onerror=alert(1)>", "k&\"q\"\\", ProfileStepKind::Idle, 0, 0,
                             {{"b", "a"}, {"a", "b"}});
  // Differs from the first step in this one field, so it adds no string or metadata set, yet gets
  // a row of its own, step 3.
  ProfileStep p_other_cycles = p;
  p_other_cycles.exchange_event_cycles = 1;
  // Holds the same two pairs as the step before it in the walk with two pairs, but in the other
  // order. Sets are compared as ordered lists, so this one becomes set 3 beside set 2.
  const ProfileStep t = make("op", "k", ProfileStepKind::Compute, 1, 2, {{"a", "b"}, {"b", "a"}});
  ProfileStep u = make("sync", "k", ProfileStepKind::Synchronization, 0, 0, {{"tab\there", "\xc3\xbc\x01"}});
  // An equal list met again is found in the table, so this sample refers to activity set 1 and the
  // document still has two sets.
  u.exchange_activities = q.exchange_activities;
  u.local_index = 99;  // not part of a step's identity in the document

  ProfileReport report;
  report.clock_hz = 1000;
  // Starts and durations are 32-bit differences modulo 2^32. The second sample starts at
  // 0xffffff80 - 0xffffff00 = 128 and lasts 0x10 - 0xffffff80 = 144. The third lasts 0x10 - 0x20 =
  // -16, which is written as 4294967280.
  report.tiles.push_back(TileProfile{7,
                                     {at(p, 0xffffff00, 0xffffff80),
                                      at(q, 0xffffff80, 0x00000010),    // wraps: 0x90 cycles
                                      at(r, 0x00000020, 0x00000010)}});  // ends before it starts
  // The first start is past the wrap: 0x100 - 0xffffff00 = 0x200, written as 512. The last sample
  // starts and ends at 0x200, so it is written with start 768 and duration 0. The tile stays
  // second although its number is lower, because report order is kept.
  report.tiles.push_back(TileProfile{2,
                                     {at(p, 0x100, 0x180), at(p_other_cycles, 0x180, 0x190), at(t, 0x190, 0x1a0),
                                      at(u, 0x200, 0x200)}});
  return report;
}

// A metadataSets entry is a start counted in numbers and a length counted in pairs: [6,2] means
// two pairs from position 6 of the flat list, 0,1,1,0, which read as a=b and b=a. A tile's sample
// is step, start, duration, activity set.
constexpr std::string_view mixed_document =
    R"json({"activitySets":[[],[[0,10,20],[1,30,40]]],"clockHz":1000,)json"
    R"json("metadata":[0,1,1,0,0,1,0,1,1,0,8,9],"metadataSets":[[0,1],[2,0],[2,2],[6,2],[10,1]],"sampleCount":7,)json"
    R"json("steps":[[1,2,2,3,0,1,0],[3,0,4,5,1,0,500],[0,0,6,7,2,3,0],[1,2,2,3,0,1,1],[1,2,2,3,3,1,0],[0,0,10,3,4,2,0]],)json"
    R"json("strings":["a","b","op","k","xfer","","\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e",)json"
    R"json("k\u0026\"q\"\\","tab\there","ü\u0001","sync"],"tileCount":2,)json"
    R"json("tiles":[{"physicalTile":7,"samples":[[0,0,128,0],[1,128,144,1],[2,288,4294967280,0]]},)json"
    R"json({"physicalTile":2,"samples":[[0,512,128,0],[3,640,16,0],[4,656,16,0],[5,768,0,1]]}]})json";

TEST(ProfileDocument, InterningOrderSharingEscapingAndWrapAround) {
  EXPECT_EQ(profile_document_json(mixed_report()), mixed_document);
}

TEST(ProfileDocument, EmptyReports) {
  const std::pair<ProfileReport, std::string_view> cases[] = {
      {ProfileReport{},
       R"({"activitySets":[],"clockHz":0,"metadata":[],"metadataSets":[],"sampleCount":0,"steps":[],"strings":[],"tileCount":0,"tiles":[]})"},
      {ProfileReport{1500000000, {TileProfile{4, {}}, TileProfile{1, {}}}},
       R"({"activitySets":[],"clockHz":1500000000,"metadata":[],"metadataSets":[],"sampleCount":0,"steps":[],"strings":[],"tileCount":2,"tiles":[{"physicalTile":4,"samples":[]},{"physicalTile":1,"samples":[]}]})"},
  };
  for (const auto& [report, expected] : cases) EXPECT_EQ(profile_document_json(report), expected);
}

TEST(ProfileDocument, BaseCycleIsTheEarliestFirstSampleAcrossAWrap) {
  // The first tile with samples is the reference even after an empty tile;
  // a later tile whose counter has not wrapped yet is earlier.
  const ProfileStep s = make("op", "", ProfileStepKind::Compute, 0, 0);
  ProfileReport report;
  report.tiles = {TileProfile{0, {}}, TileProfile{1, {at(s, 0x00000100, 0x00000200)}},
                  TileProfile{2, {at(s, 0xffffff00, 0xffffff10), at(s, 0x5, 0x6)}}};
  const std::string document = profile_document_json(report);
  EXPECT_NE(document.find(R"("tiles":[{"physicalTile":0,"samples":[]},{"physicalTile":1,"samples":[[0,512,256,0]]},)"
                          R"({"physicalTile":2,"samples":[[0,0,16,0],[0,261,1,0]]}])"),
            std::string::npos)
      << document;
}

TEST(ProfileDocument, StepIdentityCoversAllSevenFields) {
  const ProfileStep base = make("op", "k", ProfileStepKind::Compute, 1, 1, {{"m", "v"}});
  std::vector<ProfileStep> variants(7, base);
  variants[1].phase = 2;
  variants[2].epoch = 2;
  variants[3].operation = "op2";
  variants[4].kernel = "k2";
  variants[5].metadata = {{"m", "w"}};
  variants[6].kind = ProfileStepKind::Idle;
  ProfileStep cycles = base;
  cycles.exchange_event_cycles = 3;
  variants.push_back(cycles);
  ProfileStep activities = base;  // activities are a sample's own set, not the step's identity
  activities.exchange_activities = {{ProfileExchangeActivityKind::Send, 1, 2}};
  variants.push_back(activities);

  ProfileReport report;
  TileProfile tile{0, {}};
  for (const auto& v : variants) tile.samples.push_back(at(v, 0, 1));
  report.tiles.push_back(tile);
  const std::string document = profile_document_json(report);
  const auto steps_at = document.find("\"steps\":[");
  const auto steps_end = document.find("]],", steps_at);
  const std::string steps = document.substr(steps_at, steps_end - steps_at);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), '['), 1 + 8) << steps;
  EXPECT_NE(document.find("[0,0,1,0],[1,0,1,0],[2,0,1,0],[3,0,1,0],[4,0,1,0],[5,0,1,0],[6,0,1,0],[7,0,1,0],[0,0,1,1]"),
            std::string::npos)
      << document;
}

// Reports read from files are always UTF-8; in one built in memory, each
// maximal ill-formed subpart becomes U+FFFD, and the page is written.
TEST(ProfileDocument, ReplacesTextThatIsNotUtf8) {
  ProfileReport report;
  report.tiles.push_back(TileProfile{0, {at(make("bad\xff", "\xe2\x82<", ProfileStepKind::Compute, 0, 0), 0, 1)}});
  const std::string document = profile_document_json(report);
  EXPECT_NE(document.find("\"strings\":[\"bad\xEF\xBF\xBD\",\"\xEF\xBF\xBD\\u003c\"]"), std::string::npos) << document;
  EXPECT_TRUE(render_profile_html(report).has_value());
}

// The page's document keeps C1 and bidirectional controls as they are (the
// page shows them its own way); ASCII controls are escaped as in every
// document, ill-formed parts replaced.
TEST(ProfileDocument, KeepsC1AndBidirectionalControls) {
  for (const tarn_testing::ControlText& c : tarn_testing::control_texts()) {
    ProfileReport report;
    report.tiles.push_back(TileProfile{0, {at(make("op", c.text, ProfileStepKind::Compute, 0, 0), 0, 1)}});
    const std::string document = profile_document_json(report);
    EXPECT_NE(document.find("\"strings\":[\"op\"," + nlohmann::json(tarn_support::lossy_utf8(c.text)).dump() + "]"),
              std::string::npos)
        << document;
  }
}

TEST(InternString, AppendsOnlyNewValues) {
  std::vector<std::string> values;
  StringIndices indices;
  EXPECT_EQ(intern_string(values, indices, "b"), 0u);
  EXPECT_EQ(intern_string(values, indices, ""), 1u);
  EXPECT_EQ(intern_string(values, indices, "b"), 0u);
  // The length is given explicitly because the text has a zero byte inside. It must be kept whole,
  // so that "a" on the next line counts as new and gets index 3.
  EXPECT_EQ(intern_string(values, indices, std::string_view("a\0b", 3)), 2u);
  EXPECT_EQ(intern_string(values, indices, "a"), 3u);
  EXPECT_EQ(values, (std::vector<std::string>{"b", "", std::string("a\0b", 3), "a"}));
  EXPECT_EQ(indices.size(), 4u);
}

TEST(ProfilePage, TemplateIsSelfContainedWithOnePlaceholder) {
  const std::string_view page = profile_page_template();
  const auto at = page.find(profile_json_placeholder);
  ASSERT_NE(at, std::string_view::npos);
  // Rendering splits the page at the first placeholder it finds, so a second one would be left in
  // the finished page as it stands.
  EXPECT_EQ(page.find(profile_json_placeholder, at + 1), std::string_view::npos);
  // The placeholder is spelled out here, so this text has to change together with the constant in
  // the header.
  EXPECT_NE(page.find("const DATA = __PROFILE_JSON__;"), std::string_view::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>TARN Profile</title>"), std::string_view::npos);
  // Nothing is fetched: no addresses, no linked or sourced resources, and a
  // policy that forbids loading any.
  for (std::string_view forbidden : {"http:", "https:", "//cdn", " src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page.find(forbidden), std::string_view::npos) << forbidden;
  }
  EXPECT_NE(page.find("default-src 'none'"), std::string_view::npos);
}

TEST(ProfilePage, DocumentReplacesThePlaceholderAndCannotEndTheScript) {
  const std::string html = render_profile_html(mixed_report()).value();
  const std::string_view page = profile_page_template();
  const auto at = page.find(profile_json_placeholder);
  const auto facts_at = page.find(page_facts_placeholder);
  ASSERT_LT(at, facts_at);
  EXPECT_TRUE(html == std::string(page.substr(0, at)) + std::string(mixed_document) +
                         std::string(page.substr(at + profile_json_placeholder.size(),
                                                 facts_at - at - profile_json_placeholder.size())) +
                         std::string(no_page_facts) + std::string(page.substr(facts_at + page_facts_placeholder.size())))
      << "the page is not the template with the document and the facts in place of their placeholders";
  // The hostile operation name did not add a closing tag.
  std::size_t closings = 0;
  for (auto pos = html.find("</script"); pos != std::string::npos; pos = html.find("</script", pos + 1)) ++closings;
  std::size_t template_closings = 0;
  for (auto pos = page.find("</script"); pos != std::string::npos; pos = page.find("</script", pos + 1)) ++template_closings;
  EXPECT_EQ(closings, template_closings);
  EXPECT_TRUE(render_profile_html(mixed_report()).value() == html) << "the same report gives the same bytes";
}

// The document block is text the browser does not execute; between the
// neighbours of the placeholder it holds exactly the document's bytes.
TEST(ProfilePage, DocumentSitsUnchangedInANonExecutedBlock) {
  const std::string html = render_profile_html(mixed_report()).value();
  const std::string opening = "<script type=\"application/x-tarn-profile\" id=\"profile-data\">\nconst DATA = ";
  const auto start = html.find(opening);
  ASSERT_NE(start, std::string::npos);
  // The document cannot contain this text, since "<" inside its strings is escaped, so the first
  // match after the opening is the end of the block.
  const auto end = html.find(";\n</script>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(html.substr(start + opening.size(), end - start - opening.size()), mixed_document);
}

// Streamed to a file in pieces, the page has the same bytes as built whole,
// also when the document spans many pieces.
TEST(ProfilePage, StreamedPageEqualsThePageBuiltWhole) {
  ProfileReport large = mixed_report();
  const ProfileStep step = make("op", "k", ProfileStepKind::Compute, 1, 2, {{"a", "b"}});
  TileProfile tile{9, {}};
  for (std::uint32_t i = 0; i < 200000; ++i) tile.samples.push_back(at(step, 0x200 + 16 * i, 0x200 + 16 * i + 7));
  large.tiles.push_back(std::move(tile));
  // The samples are written in runs of 16384: runs that end exactly at a
  // tile's end, empty tiles after such a run and at the end, a tile that
  // spans several runs.
  ProfileReport uneven = mixed_report();
  for (std::size_t size : {std::size_t{16384} - uneven.sample_count(), std::size_t{0}, std::size_t{2 * 16384 + 5},
                           std::size_t{0}}) {
    TileProfile more{static_cast<std::uint32_t>(20 + uneven.tiles.size()), {}};
    for (std::uint32_t i = 0; i < size; ++i) more.samples.push_back(at(step, 0x200 + 16 * i, 0x200 + 16 * i + 9));
    uneven.tiles.push_back(std::move(more));
  }
  const ProfileReport empty;
  for (const ProfileReport* report : std::initializer_list<const ProfileReport*>{&large, &uneven, &empty}) {
    tarn_testing::ScratchDir dir;
    auto output = DocumentOutput::open(dir / "page.html").value();
    ASSERT_TRUE(write_profile_html(*report, output).has_value());
    ASSERT_TRUE(output.commit().has_value());
    const std::string whole = render_profile_html(*report).value();
    EXPECT_GT(whole.size(), report == &large ? std::size_t{3} << 20 : 0u);
    if (report == &uneven) {
      EXPECT_NE(whole.find(",{\"physicalTile\":23,\"samples\":[]},{\"physicalTile\":24,"), std::string::npos);
      EXPECT_NE(whole.find(",{\"physicalTile\":25,\"samples\":[]}]}"), std::string::npos);
    }
    EXPECT_TRUE(tarn_testing::read_file(dir / "page.html") == whole);
  }
}

TEST(ProfileRenderCommand, WritesThePageAndPrintsItsLine) {
  tarn_testing::ScratchDir dir;
  const ProfileReport report = mixed_report();
  tarn_package_builder::write_profile(dir / "run.tprof", report);
  const std::string profile = (dir / "run.tprof").string();
  const std::string output = (dir / "page.html").string();
  tarn_testing::write_file(output, "old contents that must go");

  auto result = tarn_testing::run_cli({"profile-render", profile, "-o", output}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  auto lines = tarn_testing::lines_of(tarn_testing::strip_timestamps(result.out));
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0], "profile=" + profile + " tiles=2 output=" + output);
  EXPECT_EQ(lines[1], "  INFO command completed");
  // Read back from the file, equal steps arrive as one shared object; the
  // page is the same as for the hand-built report, with the facts of the
  // file it came from.
  EXPECT_TRUE(tarn_testing::read_file(output) ==
              render_profile_html(report, page_facts_json({.profile = profile, .selection = {}, .baseline = {}})).value())
      << "the written page differs from render_profile_html of the report";

  // Relative paths are printed as typed.
  auto relative = tarn_testing::run_cli({"profile-render", "run.tprof", "--output", "again.html"},
                                        {.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
  ASSERT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(tarn_testing::lines_of(relative.out)[0], "profile=run.tprof tiles=2 output=again.html");
}

// The text of the block with `id` in a page.
std::string block_text(const std::string& html, const std::string& id) {
  const auto opening = html.find("id=\"" + id + "\">");
  if (opening == std::string::npos) return {};
  const auto start = html.find('>', opening) + 1;
  return html.substr(start, html.find("</script>", start) - start);
}

// Two tiles at 1 GHz; tile 0 starts first, at the cycle origin 1000.
ProfileReport two_tile_report() {
  const ProfileStep mm = make("layer0/mm", "mm", ProfileStepKind::Compute, 0, 0);
  const ProfileStep sync = make("sync", "", ProfileStepKind::Synchronization, 1, 0);
  const ProfileStep add = make("layer0/add", "add", ProfileStepKind::Compute, 2, 0);
  return ProfileReport{1'000'000'000,
                       {TileProfile{0, {at(mm, 1000, 1100), at(sync, 1100, 1200), at(add, 1200, 1300)}},
                        TileProfile{1, {at(mm, 1500, 1600), at(add, 1600, 1700)}}}};
}

// Filters and a window: the page holds the samples they select, on the
// whole report's time (offsets from its start, 1000, even where the
// earliest kept sample is later), and its facts say what was left out.
TEST(ProfileRenderCommand, FilteredPagesHoldWhatTheFiltersSelect) {
  tarn_testing::ScratchDir dir;
  tarn_package_builder::write_profile(dir / "run.tprof", two_tile_report());
  struct Case {
    std::vector<std::string> options;
    std::string tiles;  // the document's "tiles" array
    std::string selection;
  };
  const Case cases[] = {
      {{"--kind", "compute", "--from", "150", "--to", "550"},
       R"([{"physicalTile":0,"samples":[[0,200,100,0]]},{"physicalTile":1,"samples":[[1,500,100,0]]}])",
       R"({"kind":"compute","kernel":null,"operationContains":null,"tiles":[],"phases":[],)"
       R"("window":{"from":150,"to":550},"reportTiles":2,"reportSamples":5,"keptSamples":2})"},
      // The same window in time at 1 GHz, and one tile.
      {{"--tile", "1", "--from", "0.15us", "--to", "550ns"},
       R"([{"physicalTile":1,"samples":[[0,500,100,0]]}])",
       R"({"kind":null,"kernel":null,"operationContains":null,"tiles":[1],"phases":[],)"
       R"("window":{"from":150,"to":550},"reportTiles":2,"reportSamples":5,"keptSamples":1})"},
      {{"--kernel", "add", "--operation-contains", "layer0", "--phase", "2", "--phase", "0", "--from", "250"},
       R"([{"physicalTile":0,"samples":[[0,200,100,0]]},{"physicalTile":1,"samples":[[0,600,100,0]]}])",
       R"({"kind":null,"kernel":"add","operationContains":"layer0","tiles":[],"phases":[0,2],)"
       R"("window":{"from":250,"to":null},"reportTiles":2,"reportSamples":5,"keptSamples":2})"},
      {{"--phase", "7"}, R"([{"physicalTile":0,"samples":[]},{"physicalTile":1,"samples":[]}])",
       R"({"kind":null,"kernel":null,"operationContains":null,"tiles":[],"phases":[7],)"
       R"("window":null,"reportTiles":2,"reportSamples":5,"keptSamples":0})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"profile-render", "run.tprof", "-o", "page.html"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The result line counts the report's tiles, as without filters.
    EXPECT_EQ(result.out, "profile=run.tprof tiles=2 output=page.html\n");
    const std::string html = tarn_testing::read_file(dir / "page.html");
    const std::string data = block_text(html, "profile-data");
    const auto tiles = data.find("\"tiles\":");
    ASSERT_NE(tiles, std::string::npos) << data;
    EXPECT_EQ(data.substr(tiles + 8, data.size() - tiles - 8 - 3), c.tiles);
    EXPECT_EQ(block_text(html, "page-facts"),
              R"({"profile":"run.tprof","mostSamples":2147483647,"selection":)" + c.selection + "}");
  }
}

TEST(ProfileRenderCommand, WindowAndThresholdErrors) {
  tarn_testing::ScratchDir dir;
  tarn_package_builder::write_profile(dir / "run.tprof", two_tile_report());
  ProfileReport unclocked = two_tile_report();
  unclocked.clock_hz = 0;
  tarn_package_builder::write_profile(dir / "unclocked.tprof", unclocked);
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;  // its beginning
  };
  const Case cases[] = {
      {{"--from", "300", "--to", "300"}, 1, "Error: the window is empty: --from 300 is not before --to 300\n"},
      {{"--to", "0.2us", "--from", "201"}, 1, "Error: the window is empty: --from 201 is not before --to 0.2us\n"},
      {{"--from", "1.5"}, 2, "error: invalid value '1.5' for '--from <T>': expected a whole number of cycles"},
      {{"--to", "3s"}, 2, "error: invalid value '3s' for '--to <T>'"},
      {{"--to", "-3us"}, 2, "error: invalid value '-3us' for '--to <T>'"},
      {{"--threshold", "-1"}, 2, "error: invalid value '-1' for '--threshold <PCT>'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"profile-render", "run.tprof", "-o", "page.html"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = tarn_testing::run_cli(args, {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  }
  // A time needs a clock; cycles do not.
  auto unknown = tarn_testing::run_cli({"profile-render", "unclocked.tprof", "-o", "page.html", "--from", "5us"},
                                       {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: --from 5us is a time, but the report's clock rate is unknown: give it in cycles\n");
  EXPECT_EQ(tarn_testing::run_cli({"profile-render", "unclocked.tprof", "-o", "page.html", "--from", "5"},
                                  {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()})
                .status,
            0);
  // The baseline's own clock is asked, and its error names it.
  auto baseline = tarn_testing::run_cli(
      {"profile-render", "run.tprof", "-o", "page.html", "--baseline", "unclocked.tprof", "--to", "1ms"},
      {.env = {{"TARN_LOG", "off"}}, .cwd = dir.path()});
  EXPECT_EQ(baseline.status, 1);
  EXPECT_EQ(baseline.err,
            "Error: baseline report unclocked.tprof\n\nCaused by:\n    --to 1ms is a time, but the report's clock rate is "
            "unknown: give it in cycles\n");
}

// A page a browser could not read whole is still written, with a warning
// that names the options that make it smaller. (A test build lets the
// block limit be set below the size of the tables.)
TEST(ProfileRenderCommand, WarnsAboutAPageTooLargeForABrowser) {
  tarn_testing::ScratchDir dir;
  tarn_package_builder::write_profile(dir / "run.tprof", two_tile_report());
  auto result = tarn_testing::run_cli({"profile-render", "run.tprof", "-o", "page.html"},
                                      {.env = {{"NO_COLOR", "1"}, {"TARN_PAGE_BLOCK_BYTES", "40"}}, .cwd = dir.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = tarn_testing::lines_of(tarn_testing::strip_timestamps(result.out));
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[0],
            "  WARN page tables longer than the longest text a browser can read samples=5 "
            "fewerWith=--kind, --kernel, --operation-contains, --tile, --phase, --from, --to");
  EXPECT_EQ(lines[1], "profile=run.tprof tiles=2 output=page.html");
  EXPECT_TRUE(std::filesystem::exists(dir / "page.html"));
  // Without the seam the page is one block, and nothing is said.
  auto quiet = tarn_testing::run_cli({"profile-render", "run.tprof", "-o", "page.html"},
                                     {.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
  EXPECT_EQ(tarn_testing::lines_of(quiet.out).size(), 2u) << quiet.out;
}

TEST(ProfileRenderCommand, Failures) {
  tarn_testing::ScratchDir dir;
  // This profile is readable, so the case that uses it gets past reading and fails when the output
  // file is created.
  tarn_package_builder::write_profile(dir / "ok.tprof", ProfileReport{});
  tarn_package_builder::write_profile(dir / "v5.tprof", ProfileReport{}, {.schema_version = 5});
  tarn_testing::write_file(dir / "junk.tprof", "not a message");
  struct Case {
    std::string profile;
    std::string output;
    std::string first_line;
  };
  // Errors are matched by their beginning, which leaves the Cap'n Proto case free to end in
  // whatever detail the library gives.
  const Case cases[] = {
      {"missing.tprof", "out.html", "Error: No such file or directory (os error 2)"},
      {"v5.tprof", "out.html", "Error: invalid package: unsupported profile schema version 5"},
      {"junk.tprof", "out.html", "Error: Cap'n Proto error: "},
      {"ok.tprof", "no-such-dir/out.html", "Error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto result = tarn_testing::run_cli({"profile-render", c.profile, "-o", c.output}, {.cwd = dir.path()});
    EXPECT_EQ(result.status, 1) << c.profile;
    EXPECT_TRUE(result.err.starts_with(c.first_line)) << c.profile << ": " << result.err;
    EXPECT_EQ(result.out.find("command completed"), std::string::npos);
  }
  // Three of the cases name this output and fail while reading the profile, which comes before the
  // replacement file is created, so nothing may appear under the name.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.html"));
}

}  // namespace
}  // namespace tarn_stack
