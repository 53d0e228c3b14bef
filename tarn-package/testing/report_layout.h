// Profile report messages laid out word by word, for tests that need
// encodings a message builder never makes: the same step at several
// places, pointers aimed elsewhere, texts ahead of their struct, steps in a
// second segment behind far pointers, sample structs wider than the
// schema's. Only single-level pointers are written (struct, list and far
// pointers with one landing pad).
//
// Usage:
//   ReportLayout report({2});                       // one tile of two samples
//   const PlacedStep step = lay_out_step(report.layout, fields);
//   auto words = report.finish({{{step.at, 0, 10}, {step.at, 10, 20}}});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile_report.h"

namespace tarn_package::testing {

inline std::uint64_t struct_pointer(std::int64_t offset, std::uint64_t data_words, std::uint64_t pointers) {
  return std::uint64_t{static_cast<std::uint32_t>(offset) << 2} | data_words << 32 | pointers << 48;
}

inline std::uint64_t list_pointer(std::int64_t offset, std::uint64_t element_size, std::uint64_t count) {
  return 1 | std::uint64_t{static_cast<std::uint32_t>(offset) << 2} | element_size << 32 | count << 35;
}

inline constexpr std::uint64_t byte_elements = 2, composite_elements = 7;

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
struct StepFields {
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

inline PlacedStep lay_out_step(Layout& layout, const StepFields& fields, unsigned segment = 0) {
  PlacedStep placed;
  if (fields.operation_before) placed.operation = layout.text(fields.operation, segment);
  placed.at = {segment, layout.allocate(7, segment)};
  layout.word(placed.at) = fields.local_index | std::uint64_t{fields.phase} << 32;
  layout.word({segment, placed.at.index + 1}) = fields.epoch | std::uint64_t{fields.kind} << 32;
  layout.word({segment, placed.at.index + 2}) = fields.exchange_event_cycles;
  if (!fields.operation_before) placed.operation = layout.text(fields.operation, segment);
  layout.point_list(placed.pointer(0), placed.operation, byte_elements, fields.operation.size() + 1);
  placed.kernel = layout.text(fields.kernel, segment);
  layout.point_list(placed.pointer(1), placed.kernel, byte_elements, fields.kernel.size() + 1);

  const At metadata{segment, layout.allocate(1 + 2 * fields.metadata.size(), segment)};
  layout.word(metadata) = std::uint64_t{fields.metadata.size()} << 2 | std::uint64_t{2} << 48;
  layout.point_list(placed.pointer(2), metadata, composite_elements, 2 * fields.metadata.size());
  placed.metadata_pointers = {segment, metadata.index + 1};
  const auto metadata_texts = [&] {
    for (std::size_t m = 0; m < fields.metadata.size(); ++m) {
      const At name = layout.text(fields.metadata[m].first, segment);
      layout.point_list(placed.metadata_pointer(m, 0), name, byte_elements, fields.metadata[m].first.size() + 1);
      const At value = layout.text(fields.metadata[m].second, segment);
      layout.point_list(placed.metadata_pointer(m, 1), value, byte_elements, fields.metadata[m].second.size() + 1);
      placed.metadata_texts.emplace_back(name, value);
    }
  };
  if (!fields.metadata_texts_last) metadata_texts();

  const At activities{segment, layout.allocate(1 + 2 * fields.activities.size(), segment)};
  layout.word(activities) = std::uint64_t{fields.activities.size()} << 2 | std::uint64_t{2} << 32;
  layout.point_list(placed.pointer(3), activities, composite_elements, 2 * fields.activities.size());
  for (std::size_t a = 0; a < fields.activities.size(); ++a) {
    const auto& [kind, start, end] = fields.activities[a];
    layout.word({segment, activities.index + 1 + 2 * a}) = kind | std::uint64_t{start} << 32;
    layout.word({segment, activities.index + 2 + 2 * a}) = end;
  }
  if (fields.metadata_texts_last) metadata_texts();
  return placed;
}

// A sample: where its step is (none: a null pointer) and the sizes its
// pointer gives the step's struct (normally 3 data words, 4 pointers).
struct SampleFields {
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

  std::vector<std::uint64_t> finish(const std::vector<std::vector<SampleFields>>& tiles) {
    const std::size_t stride = shape_.data_words + shape_.pointers;
    for (std::size_t t = 0; t < tiles.size(); ++t)
      for (std::size_t s = 0; s < tiles[t].size(); ++s) {
        const SampleFields& sample = tiles[t][s];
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

}  // namespace tarn_package::testing
