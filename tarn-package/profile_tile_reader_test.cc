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

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "conversion.h"
#include "message_io.h"
#include "profile.capnp.h"

namespace tarn_package::detail {
namespace {

// --- Laying out a message word by word -------------------------------------

std::uint64_t struct_pointer(std::int64_t offset, std::uint64_t data_words, std::uint64_t pointers) {
  return std::uint64_t{static_cast<std::uint32_t>(offset) << 2} | data_words << 32 | pointers << 48;
}

std::uint64_t list_pointer(std::int64_t offset, std::uint64_t element_size, std::uint64_t count) {
  return 1 | std::uint64_t{static_cast<std::uint32_t>(offset) << 2} | element_size << 32 | count << 35;
}

constexpr std::uint64_t byte_elements = 2, composite_elements = 7;

// Where a word is: segment and index in it.
struct At {
  unsigned segment = 0;
  std::size_t index = 0;
};

class Layout {
 public:
  std::size_t allocate(std::size_t words, unsigned segment = 0) {
    if (segments_.size() <= segment) segments_.resize(segment + 1);
    auto& words_of = segments_[segment];
    words_of.resize(words_of.size() + words, 0);
    return words_of.size() - words;
  }
  std::uint64_t& word(At at) { return segments_.at(at.segment).at(at.index); }
  std::size_t size(unsigned segment) const { return segments_.at(segment).size(); }

  // A pointer at `from` to the object at `to` in the same segment, or,
  // across segments, a far pointer to a landing pad beside the object.
  void point(At from, At to, std::uint64_t (*make)(std::int64_t, std::uint64_t, std::uint64_t), std::uint64_t a,
             std::uint64_t b) {
    if (from.segment == to.segment) {
      word(from) = make(static_cast<std::int64_t>(to.index) - static_cast<std::int64_t>(from.index) - 1, a, b);
      return;
    }
    const std::size_t pad = allocate(1, to.segment);
    word({to.segment, pad}) = make(static_cast<std::int64_t>(to.index) - static_cast<std::int64_t>(pad) - 1, a, b);
    word(from) = 2 | std::uint64_t{pad} << 3 | std::uint64_t{to.segment} << 32;
  }
  void point_struct(At from, At to, std::uint64_t data_words, std::uint64_t pointers) {
    point(from, to, struct_pointer, data_words, pointers);
  }
  void point_list(At from, At to, std::uint64_t element_size, std::uint64_t count) {
    point(from, to, list_pointer, element_size, count);
  }

  // `bytes` and a NUL, padded to whole words.
  At text(std::string_view bytes, unsigned segment = 0) {
    const std::size_t at = allocate((bytes.size() + 8) / 8, segment);
    std::memcpy(&segments_[segment][at], bytes.data(), bytes.size());
    return {segment, at};
  }

  // The segment table and the segments, as whole words.
  std::vector<std::uint64_t> framed() const {
    std::vector<std::uint32_t> table{static_cast<std::uint32_t>(segments_.size() - 1)};
    for (const auto& words : segments_) table.push_back(static_cast<std::uint32_t>(words.size()));
    if (table.size() % 2) table.push_back(0);
    std::vector<std::uint64_t> out(table.size() / 2);
    std::memcpy(out.data(), table.data(), table.size() * 4);
    for (const auto& words : segments_) out.insert(out.end(), words.begin(), words.end());
    return out;
  }

 private:
  std::vector<std::vector<std::uint64_t>> segments_{{}};
};

// A step as the test lays it out: the fields, with texts as raw bytes.
struct StepSpec {
  std::uint32_t local_index = 0, phase = 0, epoch = 0;
  std::uint16_t kind = 0;
  std::uint32_t exchange_event_cycles = 0;
  std::string operation, kernel;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::array<std::uint32_t, 3>> activities;  // kind, start, end
  bool operation_before = false;                         // the operation text ahead of the struct
  bool metadata_texts_last = false;                      // the metadata texts after the activities
};

// Where the parts of a laid-out step are.
struct PlacedStep {
  At at;  // the struct: 3 data words, 4 pointers
  At operation, kernel;
  std::vector<std::pair<At, At>> metadata_texts;
  At pointer(unsigned p) const { return {at.segment, at.index + 3 + p}; }
  At metadata_pointer(std::size_t entry, unsigned p) const { return {metadata_pointers.segment, metadata_pointers.index + 2 * entry + p}; }
  At metadata_pointers;  // the first entry's pointer section
};

PlacedStep lay_out_step(Layout& layout, const StepSpec& spec, unsigned segment = 0) {
  PlacedStep placed;
  if (spec.operation_before) placed.operation = layout.text(spec.operation, segment);
  placed.at = {segment, layout.allocate(7, segment)};
  layout.word(placed.at) = spec.local_index | std::uint64_t{spec.phase} << 32;
  layout.word({segment, placed.at.index + 1}) = spec.epoch | std::uint64_t{spec.kind} << 32;
  layout.word({segment, placed.at.index + 2}) = spec.exchange_event_cycles;
  if (!spec.operation_before) placed.operation = layout.text(spec.operation, segment);
  layout.point_list(placed.pointer(0), placed.operation, byte_elements, spec.operation.size() + 1);
  placed.kernel = layout.text(spec.kernel, segment);
  layout.point_list(placed.pointer(1), placed.kernel, byte_elements, spec.kernel.size() + 1);

  const At metadata{segment, layout.allocate(1 + 2 * spec.metadata.size(), segment)};
  layout.word(metadata) = std::uint64_t{spec.metadata.size()} << 2 | std::uint64_t{2} << 48;
  layout.point_list(placed.pointer(2), metadata, composite_elements, 2 * spec.metadata.size());
  placed.metadata_pointers = {segment, metadata.index + 1};
  const auto metadata_texts = [&] {
    for (std::size_t m = 0; m < spec.metadata.size(); ++m) {
      const At name = layout.text(spec.metadata[m].first, segment);
      layout.point_list(placed.metadata_pointer(m, 0), name, byte_elements, spec.metadata[m].first.size() + 1);
      const At value = layout.text(spec.metadata[m].second, segment);
      layout.point_list(placed.metadata_pointer(m, 1), value, byte_elements, spec.metadata[m].second.size() + 1);
      placed.metadata_texts.emplace_back(name, value);
    }
  };
  if (!spec.metadata_texts_last) metadata_texts();

  const At activities{segment, layout.allocate(1 + 2 * spec.activities.size(), segment)};
  layout.word(activities) = std::uint64_t{spec.activities.size()} << 2 | std::uint64_t{2} << 32;
  layout.point_list(placed.pointer(3), activities, composite_elements, 2 * spec.activities.size());
  for (std::size_t a = 0; a < spec.activities.size(); ++a) {
    const auto& [kind, start, end] = spec.activities[a];
    layout.word({segment, activities.index + 1 + 2 * a}) = kind | std::uint64_t{start} << 32;
    layout.word({segment, activities.index + 2 + 2 * a}) = end;
  }
  if (spec.metadata_texts_last) metadata_texts();
  return placed;
}

// A sample: where its step is (none: a null pointer) and the sizes its
// pointer gives the step's struct (normally 3 data words, 4 pointers).
struct SampleSpec {
  std::optional<At> step;
  std::uint32_t start = 0, end = 0;
  std::uint16_t data_words = 3, pointers = 4;
};

// The shape of every tile's samples list: its elements may be wider than
// the schema's (a newer writer), which readers must step over.
struct SampleShape {
  std::uint16_t data_words = 1, pointers = 1;
};

// The root, the tiles and their sample lists first, in segment 0; the
// steps are laid out after them (or in another segment) by the caller,
// before `finish` points the samples at them.
class ReportLayout {
 public:
  explicit ReportLayout(std::vector<std::size_t> samples_per_tile, SampleShape shape = {})
      : shape_(shape), counts_(std::move(samples_per_tile)) {
    layout.allocate(4);
    layout.point_struct({0, 0}, {0, 1}, 2, 1);
    layout.word({0, 1}) = profile_schema_version;
    layout.word({0, 2}) = 1'000'000'000;
    const At tiles{0, layout.allocate(1 + 2 * counts_.size())};
    layout.word(tiles) = std::uint64_t{counts_.size()} << 2 | std::uint64_t{1} << 32 | std::uint64_t{1} << 48;
    layout.point_list({0, 3}, tiles, composite_elements, 2 * counts_.size());
    const std::size_t stride = shape.data_words + shape.pointers;
    for (std::size_t t = 0; t < counts_.size(); ++t) {
      layout.word({0, tiles.index + 1 + 2 * t}) = 100 + t;
      const At samples{0, layout.allocate(1 + stride * counts_[t])};
      layout.word(samples) =
          std::uint64_t{counts_[t]} << 2 | std::uint64_t{shape.data_words} << 32 | std::uint64_t{shape.pointers} << 48;
      layout.point_list({0, tiles.index + 2 + 2 * t}, samples, composite_elements, stride * counts_[t]);
      first_sample_.push_back(samples.index + 1);
    }
  }

  std::vector<std::uint64_t> finish(const std::vector<std::vector<SampleSpec>>& tiles) {
    const std::size_t stride = shape_.data_words + shape_.pointers;
    for (std::size_t t = 0; t < tiles.size(); ++t)
      for (std::size_t s = 0; s < tiles[t].size(); ++s) {
        const SampleSpec& sample = tiles[t][s];
        const std::size_t at = first_sample_[t] + stride * s;
        if (shape_.data_words > 0) layout.word({0, at}) = sample.start | std::uint64_t{sample.end} << 32;
        if (sample.step && shape_.pointers > 0)
          layout.point_struct({0, at + shape_.data_words}, *sample.step, sample.data_words, sample.pointers);
      }
    return layout.framed();
  }

  Layout layout;

 private:
  SampleShape shape_;
  std::vector<std::size_t> counts_;
  std::vector<std::size_t> first_sample_;
};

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

StepSpec plain_step(std::string operation, std::uint32_t local_index = 0) {
  StepSpec spec;
  spec.local_index = local_index;
  spec.phase = 2;
  spec.epoch = 3;
  spec.kind = 1;
  spec.exchange_event_cycles = 40;
  spec.operation = std::move(operation);
  spec.kernel = "kernel_" + std::to_string(local_index);
  spec.metadata = {{"shape", "[8, 8]"}, {"dtype", "f16"}};
  spec.activities = {{0, 1, 5}, {1, 5, 9}};
  return spec;
}

// --- Crafted encodings -----------------------------------------------------

// Copies of one step, byte for byte the same, read as that step; so do
// samples that share one copy.
TEST(TileReader, RepeatedEncodingsReadAsTheirStep) {
  ReportLayout report({6, 4});
  const StepSpec a = plain_step("layer/a", 0), b = plain_step("layer/b", 1);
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
  const auto zero_leading_words = [](StepSpec& s) { s.epoch = 0, s.kind = 0, s.exchange_event_cycles = 0; };
  struct Case {
    const char* name;
    std::function<void(StepSpec&)> spec;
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
      {"a byte of the operation text ahead of the struct changed", [](StepSpec& s) { s.operation_before = true; },
       [&](Layout& l, const PlacedStep& p) {
         l.word(p.operation) ^= 0x0100;
         return usual;
       }},
      {"a byte of the last metadata text, after the activities, changed",
       [](StepSpec& s) { s.metadata_texts_last = true; },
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
    StepSpec spec = plain_step(std::string("ab\0cd", 5), 7);
    if (c.spec) c.spec(spec);
    const PlacedStep first = lay_out_step(report.layout, spec);
    const PlacedStep same = lay_out_step(report.layout, spec);
    const PlacedStep changed = lay_out_step(report.layout, spec);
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
    StepSpec before = plain_step("text before", 1);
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
    StepSpec spec = plain_step("text ahead", 4);
    spec.operation_before = text_ahead;
    const PlacedStep first = lay_out_step(layout, spec);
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
    std::function<void(StepSpec&)> edit;
    PackageErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"operation not UTF-8", [](StepSpec& s) { s.operation[1] = '\xff'; }, PackageErrorKind::Utf8},
      {"kind 4", [](StepSpec& s) { s.kind = 4; }, PackageErrorKind::SchemaEnum},
      {"activity kind 2", [](StepSpec& s) { s.activities[1][0] = 2; }, PackageErrorKind::SchemaEnum},
      {"metadata value not UTF-8", [](StepSpec& s) { s.metadata[0].second = "\xc3("; }, PackageErrorKind::Utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportLayout report({3});
    const StepSpec good = plain_step("layer");
    StepSpec bad = good;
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
    std::vector<StepSpec> prototypes;
    for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      StepSpec spec = plain_step(operations[pick(operations.size())], static_cast<std::uint32_t>(pick(3)));
      spec.kind = static_cast<std::uint16_t>(pick(4));
      spec.metadata.resize(pick(3));
      spec.activities.resize(pick(3), {1, 2, 3});
      spec.operation_before = pick(4) == 0;
      spec.metadata_texts_last = pick(3) == 0;
      prototypes.push_back(spec);
    }
    std::vector<std::size_t> counts;
    for (std::size_t t = 0, n = 1 + pick(3); t < n; ++t) counts.push_back(pick(10));
    const SampleShape shape{static_cast<std::uint16_t>(1 + pick(4) / 3), static_cast<std::uint16_t>(1 + pick(4) / 3)};
    ReportLayout report(counts, shape);
    std::vector<PlacedStep> placed;
    std::vector<std::vector<SampleSpec>> tiles(counts.size());
    for (std::size_t t = 0; t < counts.size(); ++t)
      for (std::size_t s = 0; s < counts[t]; ++s) {
        SampleSpec sample;
        sample.start = static_cast<std::uint32_t>(random());
        sample.end = static_cast<std::uint32_t>(random());
        const std::size_t action = pick(10);
        if (action == 0) {
          sample.step = std::nullopt;
        } else if (action <= 2 && !placed.empty()) {
          sample.step = placed[pick(placed.size())].at;  // another sample's copy
        } else {
          StepSpec spec = prototypes[pick(prototypes.size())];
          if (faults && pick(20) == 0) spec.kind = 5;
          if (faults && pick(20) == 0) spec.kernel[0] = '\x80';
          const PlacedStep step = lay_out_step(report.layout, spec, pick(6) == 0 ? 1 : 0);
          switch (pick(8)) {
            case 0: report.layout.point_list(step.pointer(1), step.operation, byte_elements, spec.operation.size() + 1); break;
            case 1:
              if (faults) sample.data_words = static_cast<std::uint16_t>(1 + pick(3));
              break;
            case 2: sample.pointers = static_cast<std::uint16_t>(pick(5)); break;
            case 3:
              if (spec.operation.size() == 5) report.layout.point_list(step.pointer(0), step.operation, byte_elements, 3);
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
  StepSpec before = plain_step("before", 1);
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
