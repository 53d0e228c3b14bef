// Comparing the phases of two runs: per phase present in both analyses
// (matched by epoch and phase), how its span changed and whether another
// tile now holds it up.
//
// Spans are compared as profile-diff compares work (clock_comparison.h): in
// cycles, unless both reports' clock rates are known and differ, then in
// time. A change in per cent is (new - base) × 100 / base, absent for a
// base span of 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock_comparison.h"
#include "phases.h"

namespace tarn_profile {

struct PhaseChange {
  PhaseFigures base;
  PhaseFigures current;  // the new run's
  CycleChange span;
  bool critical_tile_moved = false;
};

struct PhaseComparison {
  PhaseSummary base;
  PhaseSummary current;  // the new run's
  DiffMeasure compared_in = DiffMeasure::Cycles;
  // The reports' spans.
  CycleChange span;
  // Phases of one run only.
  std::size_t base_only_phases = 0;
  std::size_t new_only_phases = 0;
  // Phases in both whose critical tile differs.
  std::size_t critical_tile_moves = 0;
  // Every phase in both, in `order` of the new run's figures.
  std::vector<PhaseChange> phases;
};

PhaseComparison compare_phases(const PhaseAnalysis& base, const PhaseAnalysis& current, PhaseOrder order);

// The comparison as a JSON document, with the first `limit` phases (all
// without a limit); pretty-printed with two-space indentation, no trailing
// newline.
std::string pretty_json(const PhaseComparison& comparison, std::optional<std::size_t> limit);

}  // namespace tarn_profile
