// Report storage (ProfileReport::write / read): write/read round trips,
// schema versions, step sharing, reading on two threads, and hostile
// report bytes; and the cutting of samples into pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "package_builder.h"
#include "process.h"
#include "profile_message.h"
#include "test_support.h"

namespace tarn_package {
namespace {

namespace builder = tarn_package_builder;

ProfileReport sample_report() {
  Application app = testing::rich_application();
  ProfileReport report;
  report.clock_hz = 1234567890123ull;
  const auto& steps = app.profile_tiles.at(0).steps;
  auto first = share_step(steps[0]);
  auto second = share_step(steps[1]);
  report.tiles.push_back(TileProfile{7, {CycleSample{first, 1, 5}, CycleSample{second, 5, 3}}});
  report.tiles.push_back(TileProfile{2, {}});
  report.tiles.push_back(TileProfile{9, {CycleSample{share_step(steps[0]), 0xffffffff, 0}, CycleSample{first, 7, 8}}});
  return report;
}

TEST(ProfileReportStorage, WriteReadRoundTrip) {
  ProfileReport report = sample_report();
  tarn_testing::ScratchDir dir;
  auto out = OwnedFile::create(dir / "run.profile");
  ASSERT_TRUE(out);
  ASSERT_TRUE(report.write(std::move(*out)));
  auto in = OwnedFile::open(dir / "run.profile");
  ASSERT_TRUE(in);
  auto read_back = ProfileReport::read(std::move(*in));
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(*read_back, report);

  // Equal steps read back as one shared object.
  const auto& tiles = read_back->tiles;
  EXPECT_EQ(tiles[0].samples[0].step.get(), tiles[2].samples[0].step.get());
  EXPECT_EQ(tiles[0].samples[0].step.get(), tiles[2].samples[1].step.get());
  EXPECT_NE(tiles[0].samples[0].step.get(), tiles[0].samples[1].step.get());

  // Same report, same bytes: the file, to_bytes and the builder agree.
  auto bytes = report.to_bytes();
  ASSERT_TRUE(bytes);
  std::string file = tarn_testing::read_file(dir / "run.profile");
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.end()), *bytes);
  EXPECT_EQ(*bytes, builder::profile_bytes(report));
  EXPECT_EQ(*read_back->to_bytes(), *bytes);
}

// A report of several MiB read from its file: the samples are read straight
// from the mapped bytes and the pages of finished tiles are let go of as
// reading goes on. Tiles run the plan from different starting points, and a
// step occurs under two encodings (an equal copy written apart), so guesses
// miss as well as hit.
TEST(ProfileReportStorage, LargeReportFromItsFile) {
  std::vector<std::shared_ptr<const ProfileStep>> plan;
  for (std::uint32_t i = 0; i < 40; ++i) {
    ProfileStep step = builder::make_step(i, i % 3 ? ProfileStepKind::Compute : ProfileStepKind::Exchange,
                                          "model/layer_" + std::to_string(i) + std::string(150, 'x'), "kernel");
    step.metadata = {ProfileMetadata{"shape", "[128, 64]"}};
    if (i % 3 == 0) step.exchange_activities = {ProfileExchangeActivity{ProfileExchangeActivityKind::Send, 0, 9}};
    plan.push_back(share_step(step));
  }
  ProfileReport report{1'500'000'000, {}};
  for (std::uint32_t t = 0; t < 24; ++t) {
    TileProfile tile{t, {}};
    for (std::uint32_t i = 0; i < 1500; ++i) {
      auto step = plan[(i + t) % plan.size()];
      if (i % 97 == 5) step = share_step(*step);
      tile.samples.push_back(CycleSample{step, 100 * i, 100 * i + 90 + t});
    }
    report.tiles.push_back(std::move(tile));
  }
  tarn_testing::ScratchDir dir;
  auto out = OwnedFile::create(dir / "large.profile");
  ASSERT_TRUE(out);
  ASSERT_TRUE(report.write(std::move(*out)));
  auto in = OwnedFile::open(dir / "large.profile");
  ASSERT_TRUE(in);
  auto read_back = ProfileReport::read(std::move(*in));
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(*read_back, report);
  std::set<const ProfileStep*> distinct;
  for (const auto& tile : read_back->tiles)
    for (const auto& sample : tile.samples) distinct.insert(sample.step.get());
  EXPECT_EQ(distinct.size(), plan.size());
}

// Steps whose encodings differ only inside their texts (same lengths, same
// layout) must not be taken for one another, and repeated ones are shared.
// The tiles run the steps in different orders, so a step's successor on one
// tile is not its successor on the next.
TEST(ProfileReportStorage, LookalikeStepsStayApart) {
  ProfileReport report{7, {}};
  std::vector<std::shared_ptr<const ProfileStep>> steps;
  for (const char* operation : {"op_a", "op_b", "op_c"}) {
    ProfileStep step = builder::make_step(0, ProfileStepKind::Compute, operation, "k");
    step.metadata = {ProfileMetadata{"n", operation}};
    steps.push_back(share_step(step));
  }
  for (std::uint32_t t = 0; t < 4; ++t) {
    TileProfile tile{t, {}};
    for (std::uint32_t i = 0; i < 9; ++i) tile.samples.push_back(CycleSample{steps[(i * (t + 1) + t) % 3], i, i + 1});
    report.tiles.push_back(std::move(tile));
  }
  auto read_back = ProfileReport::read_bytes(*report.to_bytes());
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(*read_back, report);
  std::set<const ProfileStep*> distinct;
  for (const auto& tile : read_back->tiles)
    for (const auto& sample : tile.samples) distinct.insert(sample.step.get());
  EXPECT_EQ(distinct.size(), 3u);
}

TEST(ProfileReportStorage, EmptyReportAndNullStep) {
  ProfileReport empty{.clock_hz = 42, .tiles = {}};
  auto read_back = ProfileReport::read_bytes(*empty.to_bytes());
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, empty);

  ProfileReport with_null{.clock_hz = 1, .tiles = {TileProfile{1, {CycleSample{nullptr, 2, 3}}}}};
  auto null_back = ProfileReport::read_bytes(*with_null.to_bytes());
  ASSERT_TRUE(null_back);
  EXPECT_EQ(*null_back, with_null);
  ASSERT_TRUE(null_back->tiles[0].samples[0].step);
  EXPECT_EQ(*null_back->tiles[0].samples[0].step, ProfileStep{});
}

TEST(ProfileReportStorage, SchemaVersions) {
  ProfileReport report = sample_report();
  for (std::uint32_t version : {1u, 2u, 3u, 4u}) {
    auto result = ProfileReport::read_bytes(builder::profile_bytes(report, {.schema_version = version}));
    ASSERT_TRUE(result) << version;
    EXPECT_EQ(*result, report);
  }
  // Version 1 and nothing else.
  auto bare = ProfileReport::read_bytes(builder::profile_bytes(ProfileReport{}, {.schema_version = 1, .null_tiles = true}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, ProfileReport{});
  for (std::uint32_t version : {0u, 5u, 0xffffffffu}) {
    auto result = ProfileReport::read_bytes(builder::profile_bytes(report, {.schema_version = version}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid package: unsupported profile schema version " + std::to_string(version));
  }
}

TEST(ProfileReportStorage, ContentFaults) {
  struct Case {
    const char* name;
    std::function<void(ProfileStep&)> edit;
    PackageErrorKind kind;
  };
  const Case cases[] = {
      {"operation", [](ProfileStep& s) { s.operation = "\xff"; }, PackageErrorKind::Utf8},
      {"kernel", [](ProfileStep& s) { s.kernel = "a\xc3"; }, PackageErrorKind::Utf8},
      {"metadata name", [](ProfileStep& s) { s.metadata.at(0).name = "\x80"; }, PackageErrorKind::Utf8},
      {"step kind 4", [](ProfileStep& s) { s.kind = static_cast<ProfileStepKind>(4); }, PackageErrorKind::SchemaEnum},
      {"activity kind 2",
       [](ProfileStep& s) { s.exchange_activities = {{static_cast<ProfileExchangeActivityKind>(2), 0, 1}}; },
       PackageErrorKind::SchemaEnum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileReport report = sample_report();
    ProfileStep step = *report.tiles[2].samples[0].step;
    c.edit(step);
    // The faulty step comes after an equal-looking good one was interned.
    report.tiles[2].samples[0].step = share_step(step);
    auto result = ProfileReport::read_bytes(builder::profile_bytes(report));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
  }
}

// Large reports are read by two threads over two ranges of tiles; the
// threshold is lowered here so a small report takes that path too.
TEST(ProfileReportStorage, ReadingOnTwoThreads) {
  ProfileReport report{1000, {}};
  std::vector<std::shared_ptr<const ProfileStep>> steps;
  for (std::uint32_t i = 0; i < 5; ++i) {
    ProfileStep step = builder::make_step(i, i % 2 ? ProfileStepKind::Compute : ProfileStepKind::Exchange,
                                          "op" + std::to_string(i), i % 2 ? "k" : "");
    steps.push_back(share_step(step));
  }
  for (std::uint32_t t = 0; t < 9; ++t) {
    TileProfile tile{100 + t, {}};
    for (std::uint32_t i = 0; i < 3 + 4 * t; ++i) tile.samples.push_back(CycleSample{steps[(i + t) % 5], i, i + 2});
    report.tiles.push_back(std::move(tile));
  }
  auto bytes = builder::profile_bytes(report);
  for (std::size_t per_thread : {std::size_t{1}, std::size_t{60}, std::size_t{1} << 30}) {
    SCOPED_TRACE(per_thread);
    auto read_back = detail::read_profile_bytes(bytes, per_thread);
    ASSERT_TRUE(read_back) << read_back.error().display();
    EXPECT_EQ(*read_back, report);
  }

  // Faults in both ranges: the one of the earlier tile is reported, as
  // reading in order would.
  auto with_faults = [&](std::initializer_list<std::pair<std::size_t, const char*>> faults) {
    ProfileReport damaged = report;
    for (const auto& [tile, text] : faults) {
      ProfileStep step = *damaged.tiles[tile].samples[0].step;
      step.operation = text;
      damaged.tiles[tile].samples[0].step = share_step(step);
    }
    return builder::profile_bytes(damaged);
  };
  auto both = detail::read_profile_bytes(with_faults({{1, "\xff"}, {8, "\xc3"}}), 1);
  ASSERT_FALSE(both);
  auto first_only = ProfileReport::read_bytes(with_faults({{1, "\xff"}}));
  ASSERT_FALSE(first_only);
  EXPECT_EQ(both.error().display(), first_only.error().display());
  auto late = detail::read_profile_bytes(with_faults({{8, "\xc3"}}), 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PackageErrorKind::Utf8);
  EXPECT_NE(late.error().display(), first_only.error().display());
}

TEST(ProfileReportStorage, HostileBytesFailCleanly) {
  auto bytes = builder::profile_bytes(sample_report());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    auto result = ProfileReport::read_bytes(std::span(bytes).first(size));
    ASSERT_FALSE(result) << size;
    EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp) << size;
  }
  // A sample list of 2^28 zero-sized structs in a few words.
  std::vector<std::uint64_t> words{std::uint64_t{5} << 32,
                                   (std::uint64_t{2} << 32) | (std::uint64_t{1} << 48),  // root: 2 data, 1 pointer
                                   4, 0,
                                   1 | (std::uint64_t{0} << 2) | (std::uint64_t{7} << 32),  // tiles: composite, 0 words
                                   std::uint64_t{1} << 28 << 2};
  std::vector<std::uint8_t> amplified(words.size() * 8);
  std::memcpy(amplified.data(), words.data(), amplified.size());
  auto result = ProfileReport::read_bytes(amplified);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("traversal limit"), std::string::npos) << result.error().message;
}

// Samples whose step pointers all land on one large step cost nothing on
// disk; reading them repeatedly is bounded like any other traversal.
TEST(ProfileReportStorage, AliasedStepsHitTheTraversalLimit) {
  auto build = [](std::uint64_t samples, std::uint64_t text_words) {
    std::vector<std::uint64_t> w;
    auto struct_pointer = [](std::int64_t offset, std::uint64_t data, std::uint64_t pointers) {
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2) | data << 32 | pointers << 48;
    };
    auto list_pointer = [](std::int64_t offset, std::uint64_t size, std::uint64_t count) {
      return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) << 2) | size << 32 | count << 35;
    };
    w.push_back(struct_pointer(0, 2, 1));                   // 0: root
    w.push_back(4);                                          // 1: schema version
    w.push_back(1000);                                       // 2: clock
    w.push_back(list_pointer(0, 7, 2));                      // 3: tiles
    w.push_back((std::uint64_t{1} << 2) | std::uint64_t{1} << 32 | std::uint64_t{1} << 48);  // 4: tag
    w.push_back(0);                                          // 5: tile data
    w.push_back(list_pointer(0, 7, 2 * samples));            // 6: samples
    w.push_back((samples << 2) | std::uint64_t{1} << 32 | std::uint64_t{1} << 48);  // 7: tag
    std::uint64_t step = 8 + 2 * samples;
    for (std::uint64_t i = 0; i < samples; ++i) {
      w.push_back(i);
      std::uint64_t at = 8 + 2 * i + 1;
      w.push_back(struct_pointer(static_cast<std::int64_t>(step) - static_cast<std::int64_t>(at + 1), 3, 4));
    }
    w.insert(w.end(), {0, 0, 0});                            // step data
    w.push_back(list_pointer(3, 2, text_words * 8));         // operation: text of text_words words
    w.insert(w.end(), {0, 0, 0});
    for (std::uint64_t i = 0; i + 1 < text_words; ++i) w.push_back(0x6161616161616161ull);
    w.push_back(0x0061616161616161ull);                      // ends with NUL
    std::vector<std::uint64_t> framed{w.size() << 32};
    framed.insert(framed.end(), w.begin(), w.end());
    std::vector<std::uint8_t> bytes(framed.size() * 8);
    std::memcpy(bytes.data(), framed.data(), bytes.size());
    return bytes;
  };
  // A few aliases read fine and share one step.
  auto few = ProfileReport::read_bytes(build(3, 1000));
  ASSERT_TRUE(few) << few.error().display();
  ASSERT_EQ(few->tiles.at(0).samples.size(), 3u);
  EXPECT_EQ(few->tiles[0].samples[0].step->operation.size(), 7999u);
  EXPECT_EQ(few->tiles[0].samples[0].step.get(), few->tiles[0].samples[2].step.get());
  // A hundred aliases of an 8 KiB step read far more than the file holds.
  auto many = ProfileReport::read_bytes(build(100, 1000));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, PackageErrorKind::Capnp);
  EXPECT_NE(many.error().message.find("traversal limit"), std::string::npos) << many.error().message;
}

TEST(ProfileReportStorage, WriteFailureIsCapnp) {
  auto full = OwnedFile::create("/dev/full");
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto result = sample_report().write(std::move(*full));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp);
}

}  // namespace
}  // namespace tarn_package

namespace tarn_package {
namespace {

TEST(ProfileReportPieces, CutSamplesIntoRunsOfTheGivenLength) {
  struct Case {
    std::vector<std::size_t> tile_sizes;
    std::size_t per_piece;
    std::vector<SamplePosition> bounds;
  };
  const std::vector<Case> cases = {
      {{}, 4, {{0, 0}, {0, 0}}},
      {{0, 0}, 4, {{0, 0}, {2, 0}}},
      {{3}, 4, {{0, 0}, {1, 0}}},
      // A boundary at a tile's end, then one inside the next tile.
      {{4, 6}, 4, {{0, 0}, {0, 4}, {1, 4}, {2, 0}}},
      {{2, 0, 2, 5}, 4, {{0, 0}, {2, 2}, {3, 4}, {4, 0}}},
      {{9}, 3, {{0, 0}, {0, 3}, {0, 6}, {1, 0}}},
      {{4, 0}, 4, {{0, 0}, {2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tiles " << c.tile_sizes.size() << " per piece " << c.per_piece);
    ProfileReport report;
    for (std::size_t size : c.tile_sizes) report.tiles.push_back({.samples = std::vector<CycleSample>(size)});
    const auto bounds = report.sample_pieces(c.per_piece);
    ASSERT_EQ(bounds.size(), c.bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_EQ(bounds[i].tile, c.bounds[i].tile) << i;
      EXPECT_EQ(bounds[i].index, c.bounds[i].index) << i;
    }
  }
}

}  // namespace
}  // namespace tarn_package
