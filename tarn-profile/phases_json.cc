// JSON forms of the phase analysis and of the comparison of two runs'
// phases. Keys in this order (docs/commands.md lists them):
// - the analysis: "summary" (the query's totals, then the phase count, the
//   four sums, the saving in cycles, ms and per cent of the span, the phase
//   with the largest saving and how many phases make half of the saving),
//   "phases" (each with its figures under the names of the lower camel
//   case fields of PhaseFigures, the key split into "phase" and "epoch");
// - the comparison: "base" and "new" (summaries), "comparedIn", the span's
//   change, the phase counts, then "phases", each with its change and both
//   sides' figures.
#include <algorithm>
#include <span>

#include "phase_comparison.h"
#include "phases.h"

namespace tarn_profile {
namespace {

using tarn_support::JsonWriter;

constexpr tarn_support::JsonOptions pretty{.layout = tarn_support::JsonLayout::Pretty};

void write_key(JsonWriter& json, const PhaseKey& key) {
  json.field("phase", key.phase);
  json.field("epoch", key.epoch);
}

void write_summary(JsonWriter& json, const PhaseSummary& summary) {
  json.begin_object();
  write_totals(json, summary.totals);
  json.field("phaseCount", summary.phase_count);
  json.field("computeCycles", summary.compute_cycles);
  json.field("syncCycles", summary.sync_cycles);
  json.field("exchangeCycles", summary.exchange_cycles);
  json.field("idleCycles", summary.idle_cycles);
  json.field("balanceSavingCycles", summary.balance_saving_cycles);
  json.field("balanceSavingMs", summary.balance_saving_ms);
  json.field("savingPercent", summary.saving_percent);
  json.key("largestSaving");
  if (summary.largest_saving) {
    json.begin_object();
    write_key(json, *summary.largest_saving);
    json.end_object();
  } else {
    json.null();
  }
  json.field("phasesForHalfSaving", summary.phases_for_half_saving);
  json.end_object();
}

void write_phase(JsonWriter& json, const PhaseFigures& phase) {
  json.begin_object();
  write_key(json, phase.key);
  json.field("startCycle", phase.start_cycle);
  json.field("endCycle", phase.end_cycle);
  json.field("spanCycles", phase.span_cycles);
  json.field("tiles", phase.tiles);
  json.field("computeCycles", phase.compute_cycles);
  json.field("syncCycles", phase.sync_cycles);
  json.field("exchangeCycles", phase.exchange_cycles);
  json.field("idleCycles", phase.idle_cycles);
  json.field("maxComputeCycles", phase.max_compute_cycles);
  json.field("criticalTile", phase.critical_tile);
  json.field("meanComputeCycles", phase.mean_compute_cycles);
  json.field("imbalance", phase.imbalance);
  json.field("balanceSavingCycles", phase.balance_saving_cycles);
  json.key("topKernels");
  json.array_of(phase.top_kernels, [](JsonWriter& json, const KernelCycles& kernel) {
    json.begin_object();
    json.field("name", kernel.name);
    json.field("cycles", kernel.cycles);
    json.end_object();
  });
  json.end_object();
}

void write_span_change(JsonWriter& json, const CycleChange& change) {
  json.field("spanChangeCycles", change.cycles);
  json.field("spanChangeMs", change.ms);
  json.field("spanChangePercent", change.percent);
}

void write_change(JsonWriter& json, const PhaseChange& change) {
  json.begin_object();
  write_key(json, change.current.key);
  write_span_change(json, change.span);
  json.field("baseCriticalTile", change.base.critical_tile);
  json.field("newCriticalTile", change.current.critical_tile);
  json.field("criticalTileMoved", change.critical_tile_moved);
  json.key("base");
  write_phase(json, change.base);
  json.key("new");
  write_phase(json, change.current);
  json.end_object();
}

template <class Element>
std::span<const Element> first(const std::vector<Element>& elements, std::optional<std::size_t> limit) {
  return std::span(elements).first(limit ? std::min(*limit, elements.size()) : elements.size());
}

}  // namespace

std::string pretty_json(const PhaseSummary& summary, const std::vector<PhaseFigures>& phases,
                        std::optional<std::size_t> limit) {
  std::string out;
  JsonWriter json(out, pretty);
  json.begin_object();
  json.key("summary");
  write_summary(json, summary);
  json.key("phases");
  json.array_of(first(phases, limit), write_phase);
  json.end_object();
  return out;
}

std::string pretty_json(const PhaseComparison& comparison, std::optional<std::size_t> limit) {
  std::string out;
  JsonWriter json(out, pretty);
  json.begin_object();
  json.key("base");
  write_summary(json, comparison.base);
  json.key("new");
  write_summary(json, comparison.current);
  json.field("comparedIn", measure_name(comparison.compared_in));
  write_span_change(json, comparison.span);
  json.field("comparedPhases", comparison.phases.size());
  json.field("baseOnlyPhases", comparison.base_only_phases);
  json.field("newOnlyPhases", comparison.new_only_phases);
  json.field("criticalTileMoves", comparison.critical_tile_moves);
  json.key("phases");
  json.array_of(first(comparison.phases, limit), write_change);
  json.end_object();
  return out;
}

}  // namespace tarn_profile
