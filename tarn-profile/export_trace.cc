// The trace-event export: one JSON document with a "traceEvents" array, as
// timeline viewers load it. Process 1 is the report; each tile is a thread
// (tid = physical tile) named "tile N" by a metadata event; each selected
// sample is one complete event ("ph":"X") named after its kernel (or its
// operation when it has none), with its kind as category and the step's
// operation, phase, epoch and metadata as arguments.
//
// Times are microseconds from the report's clock. They are rounded to a
// binary fraction of a microsecond (2^-20 µs, coarser only for very long
// spans) so that every value is exact in a double: a viewer that adds "dur"
// to "ts" then lands exactly on the next sample's "ts" instead of a rounding
// error before or after it, which would make back-to-back samples nest.
// Without a clock rate one cycle is shown as one microsecond, and the
// document's "otherData" says so.
//
// The events are made in pieces of 2048 samples; on a large report this
// thread and a helper make the pieces and take turns writing them, in
// order, so the document is the same either way.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "export.h"
#include "export_internal/selected_samples.h"
#include "export_internal/shortest_number.h"
#include "json_writer.h"
#include "ordered_pieces.h"
#include "parallel_tiles.h"
#include "step_cache.h"

namespace tarn_profile {
namespace {

using export_internal::SelectedSample;
using tarn_support::JsonLines;
using tarn_support::JsonWriter;

// Cycles to microseconds on a grid of 2^-fraction_bits µs.
class MicrosecondScale {
 public:
  MicrosecondScale(std::uint64_t clock_hz, std::uint64_t largest_cycles) {
    if (clock_hz == 0) return;  // one cycle per microsecond
    const double largest_us = static_cast<double>(largest_cycles) * 1e6 / static_cast<double>(clock_hz);
    // Keep every scaled value below 2^52 so it and its sums stay exact.
    while (fraction_bits_ > 0 && std::ldexp(largest_us, fraction_bits_) >= 0x1p52) --fraction_bits_;
    scale_ = std::ldexp(1e6 / static_cast<double>(clock_hz), fraction_bits_);
    unit_ = std::ldexp(1.0, -fraction_bits_);
  }

  double microseconds(std::uint64_t cycles) const {
    if (scale_ == 0.0) return static_cast<double>(cycles);
    return std::nearbyint(static_cast<double>(cycles) * scale_) * unit_;
  }

 private:
  int fraction_bits_ = 20;
  double scale_ = 0.0;
  double unit_ = 1.0;
};

std::uint64_t largest_end(const ProfileReport& report, std::uint32_t origin, bool two_threads) {
  std::array<std::uint64_t, 2> largest{};
  tarn_support::for_each_tile(report.tiles.size(), two_threads, [&](unsigned worker, std::size_t tile) {
    for (const CycleSample& sample : report.tiles[tile].samples)
      largest[worker] = std::max(largest[worker], normalised_offset(sample, origin) + duration(sample));
    return true;
  });
  return std::max(largest[0], largest[1]);
}

// The document up to the first sample's event: the report's facts, then the
// events naming the process and each tile's thread.
void write_header(JsonWriter& json, const ProfileReport& report, const ExportSource& source) {
  json.begin_object();
  json.field("displayTimeUnit", "ns");
  json.key("otherData");
  json.begin_object();
  json.field("report", source.report_name);
  json.field("clockHz", report.clock_hz);
  json.field("timeUnit", report.clock_hz == 0 ? "clock rate unknown: one cycle is shown as one microsecond"
                                              : "microseconds from the clock rate, cycles since the earliest sample start");
  json.field("tool", source.tool_version);
  json.end_object();
  json.key("traceEvents");
  json.begin_array(JsonLines::OnePerLine);
  const auto name_event = [&](std::string_view event, std::uint32_t tid, std::string_view name) {
    json.begin_object();
    json.field("name", event);
    json.field("ph", "M");
    json.field("pid", 1);
    json.field("tid", tid);
    json.key("args");
    json.begin_object();
    json.field("name", name);
    json.end_object();
    json.end_object();
  };
  name_event("process_name", 0, source.report_name);
  for (const TileProfile& tile : report.tiles)
    name_event("thread_name", tile.physical_tile, fmt::format("tile {}", tile.physical_tile));
}

// Goes on inside the "traceEvents" array, after the header's events.
void continue_events(JsonWriter& json) {
  json.continue_object(true);
  json.continue_array(true, JsonLines::OnePerLine);
}

// The metadata as one object; a name that repeats gets " #2", " #3", ...
// so no entry is lost to a duplicate key.
void write_metadata(JsonWriter& json, const ProfileStep& step) {
  json.begin_object();
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    const std::string& name = step.metadata[i].name;
    std::size_t repeat = 1;
    for (std::size_t j = 0; j < i; ++j) repeat += step.metadata[j].name == name;
    json.field(repeat == 1 ? name : fmt::format("{} #{}", name, repeat), step.metadata[i].value);
  }
  json.end_object();
}

// Everything of an event that depends only on its step, built once per
// step: the event up to the tile number, which comes last with the times
// (so an event is one copy of its step's text and the numbers after it).
std::string step_text(const ProfileStep& step, std::string_view kind) {
  std::string text;
  JsonWriter json(text);
  json.begin_object();
  json.field("name", step.kernel.empty() ? step.operation : step.kernel);
  json.field("cat", kind);
  json.field("ph", "X");
  json.field("pid", 1);
  json.key("args");
  json.begin_object();
  json.field("operation", step.operation);
  json.field("phase", step.phase);
  json.field("epoch", step.epoch);
  json.key("metadata");
  write_metadata(json, step);
  json.end_object();
  json.key("tid");
  return text;
}

template <std::size_t size>
char* append_literal(char* out, const char (&text)[size]) {
  std::memcpy(out, text, size - 1);
  return out + size - 1;
}

class EventWriter {
 public:
  explicit EventWriter(const MicrosecondScale& scale) : scale_(scale) {}

  void append(JsonWriter& json, const SelectedSample& selected) {
    const std::string_view text = steps_.find_or_insert(selected.step, [&] {
      return std::string_view(*texts_.insert(step_text(*selected.step, kind_name(*selected.sample))).first);
    });
    const double start = scale_.microseconds(selected.offset);
    const double end = scale_.microseconds(selected.offset + selected.duration);
    // The numbers are written in place: a u32, the keys and two numbers
    // take at most `numbers_room` characters (see shortest_number.h).
    // Durations repeat (steps run for the same cycles on many tiles), so
    // their texts are kept.
    constexpr std::size_t numbers_room =
        10 + sizeof(",\"ts\":") + sizeof(",\"dur\":") + 2 * export_internal::shortest_number_room + 1;
    json.laid_out(text.size() + numbers_room, [&](char* at) {
      std::memcpy(at, text.data(), text.size());
      at = fmt::format_to(at + text.size(), FMT_COMPILE("{}"), selected.tile->physical_tile);
      at = append_literal(at, ",\"ts\":");
      at = export_internal::write_shortest(at, start);
      at = append_literal(at, ",\"dur\":");
      at = durations_.write(at, end - start);
      *at++ = '}';
      return at;
    });
  }

 private:
  const MicrosecondScale& scale_;
  export_internal::ShortestNumberCache durations_;
  // Steps are shared by many samples; their text is built once. Steps that
  // differ only in what an event does not show (their place in a tile's
  // plan, their exchange activities) have the same text, kept once: tens
  // of thousands of steps have a few thousand texts, so the texts copied
  // into the events stay in the cache. (A set's elements never move, so
  // the views stay valid.)
  std::unordered_set<std::string> texts_;
  tarn_package::StepFacts<std::string_view> steps_;
};

}  // namespace

std::expected<std::size_t, ExportError> export_trace_json(const ProfileReport& report, const Query& selection,
                                                          const ExportSource& source, const ExportSink& sink) {
  return export_trace_json(report, selection, source, sink, tarn_support::samples_worth_a_thread);
}

std::expected<std::size_t, ExportError> export_trace_json(const ProfileReport& report, const Query& selection,
                                                          const ExportSource& source, const ExportSink& sink,
                                                          std::size_t samples_per_thread) {
  const bool two_threads = tarn_support::worth_two_threads(report.sample_count(), samples_per_thread);
  const std::uint32_t origin = cycle_origin(report);
  const MicrosecondScale scale(report.clock_hz, largest_end(report, origin, two_threads));
  std::string header;
  JsonWriter header_json(header);
  write_header(header_json, report, source);
  if (auto written = sink(header); !written) return std::unexpected(ExportError::write(written.error()));

  // Each worker has its own step texts; the pieces count their samples.
  // The sink gets at most about 1 MiB at a time.
  const std::vector<tarn_package::SamplePosition> bounds = report.sample_pieces(2048);
  std::array<EventWriter, 2> events{EventWriter(scale), EventWriter(scale)};
  std::vector<std::size_t> exported_by_piece(bounds.size() - 1);
  std::expected<void, int> written;
  const tarn_support::PieceWork work{
      .make = [&](unsigned worker, std::size_t piece, std::string& text) {
        JsonWriter json(text);
        continue_events(json);
        exported_by_piece[piece] = export_internal::for_each_selected_sample(
            report, selection, origin, bounds[piece], bounds[piece + 1], [&](const SelectedSample& selected) {
              events[worker].append(json, selected);
              return true;
            });
      },
      .take = [&](std::string_view text) {
        constexpr std::size_t most_per_write = std::size_t{1} << 20;
        for (std::size_t at = 0; at < text.size() && written; at += most_per_write)
          written = sink(text.substr(at, most_per_write));
        return written.has_value();
      }};
  // Up to 32 pieces (about 20 MB) may wait to be written: a write can wait
  // for the disk while the output leaves the cache, and the other thread
  // goes on making pieces meanwhile.
  constexpr std::size_t pieces_ahead = 32;
  tarn_support::pieces_in_order(exported_by_piece.size(), two_threads, work, pieces_ahead);
  if (!written) return std::unexpected(ExportError::write(written.error()));
  std::string tail;
  JsonWriter tail_json(tail);
  continue_events(tail_json);
  tail_json.end_array();
  tail_json.end_object();
  tail.push_back('\n');
  if (auto end = sink(tail); !end) return std::unexpected(ExportError::write(end.error()));
  std::size_t exported = 0;
  for (std::size_t count : exported_by_piece) exported += count;
  return exported;
}

}  // namespace tarn_profile
