// Pairs the phases of two analyses by (epoch, phase) and compares each pair.
#include "phase_comparison.h"

#include <algorithm>
#include <map>

namespace tarn_profile {

// Indexes the base phases by key, then walks the current ones once: a match becomes a PhaseChange,
// a phase without one is only counted, and the finished pairs are sorted last.
PhaseComparison compare_phases(const PhaseAnalysis& base, const PhaseAnalysis& current, PhaseOrder order) {
  const ClockComparison clocks(base.summary.totals.clock_hz, current.summary.totals.clock_hz);
  PhaseComparison comparison{.base = base.summary, .current = current.summary, .compared_in = clocks.measure()};
  comparison.span = clocks.change(base.summary.totals.span_cycles, current.summary.totals.span_cycles);

  // Holds pointers into base.phases, not copies; emplace keeps the first phase of a repeated key.
  std::map<PhaseKey, const PhaseFigures*> base_phases;
  for (const PhaseFigures& phase : base.phases) base_phases.emplace(phase.key, &phase);
  for (const PhaseFigures& phase : current.phases) {
    auto it = base_phases.find(phase.key);
    if (it == base_phases.end()) {
      ++comparison.new_only_phases;
      continue;
    }
    PhaseChange& change = comparison.phases.emplace_back(PhaseChange{.base = *it->second, .current = phase});
    change.span = clocks.change(change.base.span_cycles, phase.span_cycles);
    change.critical_tile_moved = change.base.critical_tile != phase.critical_tile;
    if (change.critical_tile_moved) ++comparison.critical_tile_moves;
  }
  // 5 base phases and 3 pairs leave 2. This counts on keys being unique within each analysis,
  // since a key repeated in current would pair with the same base phase twice.
  comparison.base_only_phases = base.phases.size() - comparison.phases.size();
  // Ranks pairs by their current figures alone.
  std::ranges::sort(comparison.phases, [order](const PhaseChange& a, const PhaseChange& b) {
    return phase_before(a.current, b.current, order);
  });
  return comparison;
}

}  // namespace tarn_profile
