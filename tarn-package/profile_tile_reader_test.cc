// TileReader against the plain decoding of every sample: on hand-laid
// messages the step-recognition cache must give exactly the steps that
// reading each sample through the library gives. The messages are built
// word by word so that step encodings repeat byte for byte (the cache
// answers), differ only in one pointer or one size (it must not), lie
// before or after their struct, in another segment, or behind sample
// structs wider than the usual ones; a seeded generator mixes all of these.
// Cut-short messages fail cleanly.
#include "profile_tile_reader.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "conversion.h"
#include "message_io.h"
#include "profile.capnp.h"
#include "report_layout.h"

namespace tarn_package::detail {
namespace {

using namespace tarn_package::testing;

// --- Reading it both ways --------------------------------------------------

kj::ArrayPtr<const capnp::word> as_words(const std::vector<std::uint64_t>& framed) {
  return {reinterpret_cast<const capnp::word*>(framed.data()), framed.size()};
}

using Tiles = std::vector<TileProfile>;

template <class Read>
PackageResult<Tiles> guarded(Read&& read) {
  try {
    return read();
  } catch (const ConversionFailure& failure) {
    return std::unexpected(failure.error);
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
}

std::size_t tile_count(const std::vector<std::uint64_t>& framed) {
  capnp::FlatArrayMessageReader message(as_words(framed), reader_options(framed.size()));
  return message.getRoot<profile_schema::Profile>().getTiles().size();
}

// Every sample decoded by the library's readers and the shared conversion,
// with no recognition of any kind.
PackageResult<Tiles> read_plainly(const std::vector<std::uint64_t>& framed) {
  return guarded([&] {
    capnp::FlatArrayMessageReader message(as_words(framed), reader_options(framed.size()));
    Tiles tiles;
    for (auto tile : message.getRoot<profile_schema::Profile>().getTiles()) {
      TileProfile& converted = tiles.emplace_back();
      converted.physical_tile = tile.getPhysicalTile();
      for (auto sample : tile.getSamples())
        converted.samples.push_back(
            CycleSample{share_step(to_step(sample.getStep())), sample.getStartCycle(), sample.getEndCycle()});
    }
    return tiles;
  });
}

PackageResult<Tiles> read_with_tile_reader(const std::vector<std::uint64_t>& framed) {
  const auto bytes = MessageBytes::from_span(
      std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size() * sizeof(std::uint64_t)));
  return guarded([&] {
    const std::size_t count = tile_count(framed);
    TileReader reader(bytes);
    Tiles tiles(count);
    for (std::size_t t = 0; t < count; ++t) reader.read(t, tiles[t]);
    return tiles;
  });
}

// Both ways agree: the same tiles, samples and steps, or the same error.
// Equal steps read by one reader are one object, different ones are not.
void expect_same_reading(const std::vector<std::uint64_t>& framed) {
  const auto plain = read_plainly(framed);
  const auto fast = read_with_tile_reader(framed);
  ASSERT_EQ(plain.has_value(), fast.has_value())
      << (plain ? "only the tile reader failed: " + fast.error().display()
                : "only the plain reading failed: " + plain.error().display());
  if (!plain) {
    EXPECT_EQ(fast.error().kind, plain.error().kind);
    EXPECT_EQ(fast.error().display(), plain.error().display());
    return;
  }
  ASSERT_EQ(fast->size(), plain->size());
  std::map<const ProfileStep*, ProfileStep> by_object;
  for (std::size_t t = 0; t < plain->size(); ++t) {
    const TileProfile& expected = (*plain)[t];
    const TileProfile& actual = (*fast)[t];
    EXPECT_EQ(actual.physical_tile, expected.physical_tile);
    ASSERT_EQ(actual.samples.size(), expected.samples.size()) << "tile " << t;
    for (std::size_t s = 0; s < expected.samples.size(); ++s) {
      const CycleSample& got = actual.samples[s];
      ASSERT_TRUE(got.step) << "tile " << t << " sample " << s;
      EXPECT_EQ(*got.step, expected.samples[s].step_value()) << "tile " << t << " sample " << s;
      EXPECT_EQ(got.start_cycle, expected.samples[s].start_cycle);
      EXPECT_EQ(got.end_cycle, expected.samples[s].end_cycle);
      by_object.emplace(got.step.get(), *got.step);
    }
  }
  for (auto a = by_object.begin(); a != by_object.end(); ++a)
    for (auto b = std::next(a); b != by_object.end(); ++b)
      EXPECT_NE(a->second, b->second) << "two objects for one step";
}

StepFields plain_step(std::string operation, std::uint32_t local_index = 0) {
  StepFields fields;
  fields.local_index = local_index;
  fields.phase = 2;
  fields.epoch = 3;
  fields.kind = 1;
  fields.exchange_event_cycles = 40;
  fields.operation = std::move(operation);
  fields.kernel = "kernel_" + std::to_string(local_index);
  fields.metadata = {{"shape", "[8, 8]"}, {"dtype", "f16"}};
  fields.activities = {{0, 1, 5}, {1, 5, 9}};
  return fields;
}

// --- Crafted encodings -----------------------------------------------------

// Copies of one step, byte for byte the same, read as that step; so do
// samples that share one copy.
TEST(TileReader, RepeatedEncodingsReadAsTheirStep) {
  ReportLayout report({6, 4});
  const StepFields a = plain_step("layer/a", 0), b = plain_step("layer/b", 1);
  std::vector<At> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(lay_out_step(report.layout, a).at);
    copies.push_back(lay_out_step(report.layout, b).at);
  }
  const auto framed = report.finish({
      {{copies[0], 0, 1}, {copies[1], 1, 2}, {copies[2], 2, 3}, {copies[3], 3, 4}, {copies[4], 4, 5}, {copies[4], 5, 6}},
      {{copies[0], 9, 8}, {copies[5], 8, 7}, {copies[2], 7, 6}, {copies[1], 6, 5}},
  });
  expect_same_reading(framed);
  auto tiles = read_with_tile_reader(framed);
  ASSERT_TRUE(tiles) << tiles.error().display();
  EXPECT_EQ((*tiles)[0].samples[0].step->operation, "layer/a");
  EXPECT_EQ((*tiles)[0].samples[5].step->operation, "layer/a");
  EXPECT_EQ((*tiles)[1].samples[1].step->operation, "layer/b");
  EXPECT_EQ((*tiles)[0].samples[0].step.get(), (*tiles)[1].samples[2].step.get());
  EXPECT_EQ((*tiles)[0].samples[1].step.get(), (*tiles)[1].samples[3].step.get());
  EXPECT_NE((*tiles)[0].samples[0].step.get(), (*tiles)[0].samples[1].step.get());
}

// Copies that differ from the first in one pointer or one size only: each
// must read as what it says, never as the step it resembles.
TEST(TileReader, EncodingsThatDifferInOnePointerOrSize) {
  using Sizes = std::pair<std::uint16_t, std::uint16_t>;  // of the sample's step pointer
  const Sizes usual{3, 4};
  // With fewer data words a struct's pointer section starts earlier, over
  // the epoch and kind word and the exchange event cycles: with those zero
  // it reads as null pointers and the step's lists shift by one or two.
  const auto zero_leading_words = [](StepFields& s) { s.epoch = 0, s.kind = 0, s.exchange_event_cycles = 0; };
  struct Case {
    const char* name;
    std::function<void(StepFields&)> edit;  // of the fields, before the copies are laid out
    // Changes the third copy once it is laid out; returns its pointer sizes.
    std::function<Sizes(Layout&, const PlacedStep&)> change;
  };
  const std::vector<Case> cases = {
      {"kernel pointer aimed at the operation text", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         l.point_list(p.pointer(1), p.operation, byte_elements, 8);
         return usual;
       }},
      {"operation text shorter, ending at its inner NUL", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         l.point_list(p.pointer(0), p.operation, byte_elements, 3);
         return usual;
       }},
      {"metadata value pointer aimed at its name", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         l.point_list(p.metadata_pointer(1, 1), p.metadata_texts[1].first, byte_elements, 6);
         return usual;
       }},
      {"one metadata entry fewer", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         const At tag{0, p.metadata_pointers.index - 1};
         l.word(tag) = std::uint64_t{1} << 2 | std::uint64_t{2} << 48;
         l.point_list(p.pointer(2), tag, composite_elements, 2);
         return usual;
       }},
      {"sample pointer with two data words", zero_leading_words,
       [](Layout&, const PlacedStep&) { return Sizes{2, 4}; }},
      {"sample pointer with one data word", zero_leading_words,
       [](Layout&, const PlacedStep&) { return Sizes{1, 4}; }},
      {"sample pointer with two pointers", nullptr, [](Layout&, const PlacedStep&) { return Sizes{3, 2}; }},
      {"sample pointer with no pointers", nullptr, [](Layout&, const PlacedStep&) { return Sizes{3, 0}; }},
      {"a data word changed", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         l.word({0, p.at.index + 2}) += 1;
         return usual;
       }},
      {"a byte of the operation text ahead of the struct changed", [](StepFields& s) { s.operation_before = true; },
       [&](Layout& l, const PlacedStep& p) {
         l.word(p.operation) ^= 0x0100;
         return usual;
       }},
      {"a byte of the last metadata text, after the activities, changed",
       [](StepFields& s) { s.metadata_texts_last = true; },
       [&](Layout& l, const PlacedStep& p) {
         l.word(p.metadata_texts[1].second) ^= 0x02;
         return usual;
       }},
      {"a byte of the kernel text changed", nullptr,
       [&](Layout& l, const PlacedStep& p) {
         l.word(p.kernel) ^= 0x01;
         return usual;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportLayout report({5});
    StepFields fields = plain_step(std::string("ab\0cd", 5), 7);
    if (c.edit) c.edit(fields);
    const PlacedStep first = lay_out_step(report.layout, fields);
    const PlacedStep same = lay_out_step(report.layout, fields);
    const PlacedStep changed = lay_out_step(report.layout, fields);
    const auto [data_words, pointers] = c.change(report.layout, changed);
    // The changed copy comes right where the successor and position
    // guesses point at the first copy, then once more after the same one.
    const auto framed = report.finish({{{first.at, 0, 1},
                                        {same.at, 1, 2},
                                        {changed.at, 2, 3, data_words, pointers},
                                        {first.at, 3, 4},
                                        {changed.at, 4, 5, data_words, pointers}}});
    expect_same_reading(framed);
    auto tiles = read_with_tile_reader(framed);
    ASSERT_TRUE(tiles) << tiles.error().display();
    EXPECT_NE(*(*tiles)[0].samples[2].step, *(*tiles)[0].samples[0].step) << "the change must show";
  }
}

// The same tile run twice, where the second run's step at each position is
// a different step with the same struct words: the position guess (and the
// successor guess) name a step whose bytes around the struct differ.
TEST(TileReader, GuessesThatNameALookalikeAreRejected) {
  ReportLayout report({3, 3});
  std::vector<At> first_run, second_run;
  for (const char* name : {"op_a", "op_b", "op_c"}) first_run.push_back(lay_out_step(report.layout, plain_step(name)).at);
  for (const char* name : {"op_x", "op_y", "op_z"}) second_run.push_back(lay_out_step(report.layout, plain_step(name)).at);
  const auto framed = report.finish({{{first_run[0]}, {first_run[1]}, {first_run[2]}},
                                     {{second_run[0]}, {second_run[1]}, {second_run[2]}}});
  expect_same_reading(framed);
  auto tiles = read_with_tile_reader(framed);
  ASSERT_TRUE(tiles);
  EXPECT_EQ((*tiles)[1].samples[1].step->operation, "op_y");
}

// Texts ahead of their struct, a step in a second segment behind a far
// pointer, a kernel text in another segment, a null step pointer, and
// sample structs wider than the schema's.
TEST(TileReader, UnusualLayoutsReadAsPlainly) {
  for (const SampleShape shape : {SampleShape{1, 1}, SampleShape{2, 1}, SampleShape{1, 2}, SampleShape{3, 3}}) {
    SCOPED_TRACE(::testing::Message() << "samples of " << shape.data_words << " data words, " << shape.pointers
                                      << " pointers");
    ReportLayout report({7, 2}, shape);
    StepFields before = plain_step("text before", 1);
    before.operation_before = true;
    const At before_first = lay_out_step(report.layout, before).at;
    const At before_again = lay_out_step(report.layout, before).at;
    const At far_step = lay_out_step(report.layout, plain_step("far", 2), 1).at;
    const At far_again = lay_out_step(report.layout, plain_step("far", 2), 1).at;
    const PlacedStep split = lay_out_step(report.layout, plain_step("split", 3));
    const At far_kernel = report.layout.text("kernel in segment 1", 1);
    report.layout.point_list(split.pointer(1), far_kernel, byte_elements, 20);
    const PlacedStep split_again = lay_out_step(report.layout, plain_step("split", 3));
    report.layout.point_list(split_again.pointer(1), far_kernel, byte_elements, 20);
    const auto framed = report.finish({
        {{before_first, 1, 2}, {before_again, 2, 3}, {far_step, 3, 4}, {far_again, 4, 5}, {split.at, 5, 6},
         {split_again.at, 6, 7}, {std::nullopt, 7, 8}},
        {{before_again, 10, 20}, {far_step, 20, 30}},
    });
    expect_same_reading(framed);
    auto tiles = read_with_tile_reader(framed);
    ASSERT_TRUE(tiles) << tiles.error().display();
    EXPECT_EQ((*tiles)[0].samples[4].step->kernel, "kernel in segment 1");
    EXPECT_EQ(*(*tiles)[0].samples[6].step, ProfileStep{});
    EXPECT_EQ((*tiles)[1].samples[0].start_cycle, 10u);
  }
}

// A copy of a step cut at the boundary between two segments, once between
// a text ahead of the struct and the struct, once between the struct and
// what follows it: in the bytes it looks like the first copy, but its
// pointers reach out of its segment, so it must be refused as the library
// refuses it.
TEST(TileReader, CopySplitAcrossSegmentsIsRefused) {
  for (const bool text_ahead : {true, false}) {
    SCOPED_TRACE(text_ahead ? "cut ahead of the struct" : "cut after the struct");
    ReportLayout report({2});
    Layout& layout = report.layout;
    StepFields fields = plain_step("text ahead", 4);
    fields.operation_before = text_ahead;
    const PlacedStep first = lay_out_step(layout, fields);
    const std::size_t begin = text_ahead ? first.operation.index : first.at.index;
    const std::size_t cut = text_ahead ? first.at.index : first.at.index + 7;
    const std::size_t end = layout.size(0);
    // [begin, cut) ends segment 0, [cut, end) starts segment 1.
    const std::size_t head = layout.allocate(cut - begin);
    for (std::size_t i = 0; i < cut - begin; ++i) layout.word({0, head + i}) = layout.word({0, begin + i});
    ASSERT_EQ(layout.allocate(end - cut, 1), 0u);
    for (std::size_t i = 0; i < end - cut; ++i) layout.word({1, i}) = layout.word({0, cut + i});
    const At copy = text_ahead ? At{1, 0} : At{0, head};
    const auto framed = report.finish({{{first.at, 1, 2}, {copy, 2, 3}}});
    expect_same_reading(framed);
    auto read = read_with_tile_reader(framed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp);
  }
}

// A samples list of pointers instead of structs: readable as structs of no
// data (zero cycles) through the library, so the cache must step aside.
TEST(TileReader, SamplesListOfPointers) {
  Layout layout;
  layout.allocate(4);
  layout.point_struct({0, 0}, {0, 1}, 2, 1);
  layout.word({0, 1}) = 4;
  const At tiles{0, layout.allocate(3)};
  layout.word(tiles) = std::uint64_t{1} << 2 | std::uint64_t{1} << 32 | std::uint64_t{1} << 48;
  layout.point_list({0, 3}, tiles, composite_elements, 2);
  const At samples{0, layout.allocate(3)};
  layout.point_list({0, tiles.index + 2}, samples, 6, 3);
  const PlacedStep step = lay_out_step(layout, plain_step("p"));
  for (std::size_t i = 0; i < 3; ++i) layout.point_struct({0, samples.index + i}, step.at, 3, 4);
  const auto framed = layout.framed();
  expect_same_reading(framed);
  auto read = read_with_tile_reader(framed);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ((*read)[0].samples.size(), 3u);
  EXPECT_EQ((*read)[0].samples[2].step->operation, "p");
}

// Faults after a good copy of the same layout: the bad copy is decoded and
// rejected with the error the plain reading gives.
TEST(TileReader, FaultyCopyAfterAGoodOneFailsAlike) {
  struct Case {
    const char* name;
    std::function<void(StepFields&)> edit;
    PackageErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"operation not UTF-8", [](StepFields& s) { s.operation[1] = '\xff'; }, PackageErrorKind::Utf8},
      {"kind 4", [](StepFields& s) { s.kind = 4; }, PackageErrorKind::SchemaEnum},
      {"activity kind 2", [](StepFields& s) { s.activities[1][0] = 2; }, PackageErrorKind::SchemaEnum},
      {"metadata value not UTF-8", [](StepFields& s) { s.metadata[0].second = "\xc3("; }, PackageErrorKind::Utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportLayout report({3});
    const StepFields good = plain_step("layer");
    StepFields bad = good;
    c.edit(bad);
    const At good_at = lay_out_step(report.layout, good).at;
    const At good_again = lay_out_step(report.layout, good).at;
    const At bad_at = lay_out_step(report.layout, bad).at;
    const auto framed = report.finish({{{good_at}, {good_again}, {bad_at}}});
    expect_same_reading(framed);
    auto read = read_with_tile_reader(framed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
  }
}

// --- Generated encodings ---------------------------------------------------

// Seeded mixtures of everything above: copies, shared copies, copies with
// one pointer or size changed, texts moved ahead, far steps, null steps
// and now and then a fault. The tile reader must read each message exactly
// as the plain reading does.
TEST(TileReader, GeneratedEncodingsReadAsPlainly) {
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> operations = {"op", "oq", "layer/0", "layer/1", std::string("ab\0cd", 5), ""};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // One round in four may hold faults and data sizes that read wrong;
    // such a round stops at its first, so the others keep to good steps.
    const bool faults = round % 4 == 3;
    std::vector<StepFields> prototypes;
    for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      StepFields fields = plain_step(operations[pick(operations.size())], static_cast<std::uint32_t>(pick(3)));
      fields.kind = static_cast<std::uint16_t>(pick(4));
      fields.metadata.resize(pick(3));
      fields.activities.resize(pick(3), {1, 2, 3});
      fields.operation_before = pick(4) == 0;
      fields.metadata_texts_last = pick(3) == 0;
      prototypes.push_back(fields);
    }
    std::vector<std::size_t> counts;
    for (std::size_t t = 0, n = 1 + pick(3); t < n; ++t) counts.push_back(pick(10));
    const SampleShape shape{static_cast<std::uint16_t>(1 + pick(4) / 3), static_cast<std::uint16_t>(1 + pick(4) / 3)};
    ReportLayout report(counts, shape);
    std::vector<PlacedStep> placed;
    std::vector<std::vector<SampleFields>> tiles(counts.size());
    for (std::size_t t = 0; t < counts.size(); ++t)
      for (std::size_t s = 0; s < counts[t]; ++s) {
        SampleFields sample;
        sample.start = static_cast<std::uint32_t>(random());
        sample.end = static_cast<std::uint32_t>(random());
        const std::size_t action = pick(10);
        if (action == 0) {
          sample.step = std::nullopt;
        } else if (action <= 2 && !placed.empty()) {
          sample.step = placed[pick(placed.size())].at;  // another sample's copy
        } else {
          StepFields fields = prototypes[pick(prototypes.size())];
          if (faults && pick(20) == 0) fields.kind = 5;
          if (faults && pick(20) == 0) fields.kernel[0] = '\x80';
          const PlacedStep step = lay_out_step(report.layout, fields, pick(6) == 0 ? 1 : 0);
          switch (pick(8)) {
            case 0: report.layout.point_list(step.pointer(1), step.operation, byte_elements, fields.operation.size() + 1); break;
            case 1:
              if (faults) sample.data_words = static_cast<std::uint16_t>(1 + pick(3));
              break;
            case 2: sample.pointers = static_cast<std::uint16_t>(pick(5)); break;
            case 3:
              if (fields.operation.size() == 5) report.layout.point_list(step.pointer(0), step.operation, byte_elements, 3);
              break;
            default: break;
          }
          placed.push_back(step);
          sample.step = step.at;
        }
        tiles[t].push_back(sample);
      }
    expect_same_reading(report.finish(tiles));
    if (::testing::Test::HasFailure()) break;
  }
}

// --- Cut-short messages ----------------------------------------------------

std::vector<std::uint64_t> small_report() {
  ReportLayout report({3, 2});
  StepFields before = plain_step("before", 1);
  before.operation_before = true;
  const At a = lay_out_step(report.layout, plain_step("a")).at;
  const At a_again = lay_out_step(report.layout, plain_step("a")).at;
  const At b = lay_out_step(report.layout, before).at;
  return report.finish({{{a, 1, 2}, {a_again, 2, 3}, {b, 3, 4}}, {{a_again, 4, 5}, {b, 5, 6}}});
}

// Every prefix of the message's bytes, in a buffer of exactly that size
// (so the sanitizer build sees any read past it), fails with the message
// reader's error.
TEST(TileReaderTruncation, EveryPrefixFailsCleanly) {
  const auto framed = small_report();
  ASSERT_TRUE(read_with_tile_reader(framed));
  const auto* all = reinterpret_cast<const std::uint8_t*>(framed.data());
  for (std::size_t size = 0; size < framed.size() * 8; ++size) {
    std::vector<std::uint8_t> prefix(all, all + size);
    auto bytes = MessageBytes::from_span(prefix);
    auto read = guarded([&] {
      capnp::FlatArrayMessageReader message(bytes.words(), reader_options(bytes.words().size()));
      const std::size_t count = message.getRoot<profile_schema::Profile>().getTiles().size();
      TileReader reader(bytes);
      Tiles tiles(count);
      for (std::size_t t = 0; t < count; ++t) reader.read(t, tiles[t]);
      return tiles;
    });
    ASSERT_FALSE(read) << "prefix of " << size << " bytes";
    EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp) << "prefix of " << size << " bytes";
  }
}

// The segment cut short with a segment table that agrees: the steps near
// the end now reach past their segment, which both readings must refuse.
TEST(TileReaderTruncation, SegmentCutShortFailsAlike) {
  const auto framed = small_report();
  const std::size_t words = framed.size() - 1;
  for (std::size_t kept = 0; kept < words; ++kept) {
    SCOPED_TRACE(::testing::Message() << kept << " of " << words << " words");
    std::vector<std::uint64_t> cut(framed.begin(), framed.begin() + 1 + static_cast<std::ptrdiff_t>(kept));
    cut[0] = std::uint64_t{kept} << 32;
    auto fast = read_with_tile_reader(cut);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().kind, PackageErrorKind::Capnp) << fast.error().display();
    auto plain = read_plainly(cut);
    ASSERT_FALSE(plain);
    EXPECT_EQ(fast.error().display(), plain.error().display());
  }
}

}  // namespace
}  // namespace tarn_package::detail
