// The positional arrays of the viewer page's document: per kind of record,
// its field names in position order. The page's sources declare the same
// tables (page/document_layout.js); document_layout_test.cc checks that
// the two agree, and the document's writer (profile_html.cc) takes every
// position from here.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tarn_stack::document_layout {

// "steps": [phase, epoch, operation, kernel, metadata, kind, exchangeEventCycles]
inline constexpr std::array<std::string_view, 7> step_fields = {"phase",    "epoch", "operation",          "kernel",
                                                                 "metadata", "kind",  "exchangeEventCycles"};
// "tiles"[t]."samples": [step, offset, duration, activities]
inline constexpr std::array<std::string_view, 4> sample_fields = {"step", "offset", "duration", "activities"};
// "activitySets"[a]: [kind, start, end]
inline constexpr std::array<std::string_view, 3> activity_fields = {"kind", "start", "end"};
// "metadataSets": [start, count]
inline constexpr std::array<std::string_view, 2> metadata_set_fields = {"start", "count"};

// Every table by the name the page gives it (STEP for STEP_FIELDS, ...).
struct NamedFields {
  std::string_view name;
  std::span<const std::string_view> fields;
};
inline constexpr std::array<NamedFields, 4> all_fields = {{{"STEP", step_fields},
                                                          {"SAMPLE", sample_fields},
                                                          {"ACTIVITY", activity_fields},
                                                          {"METADATA_SET", metadata_set_fields}}};

// The position of `name` among `fields`. A name that is not there makes a
// constant expression fail to compile.
consteval std::size_t position(std::span<const std::string_view> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == name) return i;
  throw "no such field";
}

// Whether `positions` name every field of `fields` exactly once: a writer
// that states each field's position passes only while it writes them all.
consteval bool every_field_once(std::span<const std::string_view> fields, std::initializer_list<std::size_t> positions) {
  if (positions.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t seen = 0;
    for (std::size_t position : positions) seen += position == i;
    if (seen != 1) return false;
  }
  return true;
}

}  // namespace tarn_stack::document_layout
