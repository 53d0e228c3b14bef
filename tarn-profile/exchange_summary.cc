// Exchange-activity totals of a profile report.
//
// Each exchange sample whose step has scheduled event cycles (E) is compared
// with the send and receive intervals its step plans: the planned intervals
// estimate send and receive work, and what is left of E is idle work. The
// samples are also folded into one entry per (phase, epoch), shared by all
// tiles, from which the measured phase length, the wait for the last tile to
// arrive and the time spent beyond the schedule are derived.
//
// Samples share immutable steps, so everything that depends on the step
// alone (its kind, E, its phase entry and the sums over its activities) is
// worked out once per distinct step and looked up by the step's address;
// per sample there is only the arithmetic on its offset and duration.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "query.h"

namespace tarn_profile {
namespace {

struct PhaseEntry {
  std::uint64_t earliest_offset = 0;
  std::uint64_t latest_start = 0;
  std::uint64_t latest_end = 0;
  std::uint32_t largest_event_cycles = 0;
  bool seen = false;
};

// What one step contributes, whatever sample it is the step of.
struct StepTotals {
  bool exchange = false;
  std::uint32_t event_cycles = 0;  // E; 0 when the step contributes nothing more
  std::size_t phase = 0;           // its entry in the phase table
  bool described = false;          // has exchange activities
  std::size_t send_intervals = 0;
  std::size_t receive_intervals = 0;
  std::uint64_t send = 0;
  std::uint64_t receive = 0;
  std::uint64_t idle = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t difference_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

StepTotals totals_of(const ProfileStep& step, std::unordered_map<std::uint64_t, std::size_t>& phase_index,
                     std::vector<PhaseEntry>& phases) {
  StepTotals totals;
  if (step.kind != tarn_package::ProfileStepKind::Exchange) return totals;
  totals.exchange = true;
  totals.event_cycles = step.exchange_event_cycles;
  if (totals.event_cycles == 0) return totals;
  const std::uint64_t key = (static_cast<std::uint64_t>(step.phase) << 32) | step.epoch;
  auto [it, created] = phase_index.try_emplace(key, phases.size());
  if (created) phases.emplace_back();
  totals.phase = it->second;
  if (step.exchange_activities.empty()) return totals;
  totals.described = true;
  for (const auto& activity : step.exchange_activities) {
    const std::uint64_t length =
        activity.end_cycle >= activity.start_cycle ? activity.end_cycle - activity.start_cycle : 0;
    if (activity.kind == tarn_package::ProfileExchangeActivityKind::Receive) {
      ++totals.receive_intervals;
      totals.receive = saturating_add(totals.receive, length);
    } else {
      ++totals.send_intervals;
      totals.send = saturating_add(totals.send, length);
    }
  }
  totals.idle = difference_or_zero(totals.event_cycles, saturating_add(totals.send, totals.receive));
  return totals;
}

}  // namespace

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
  ExchangeActivitySummary summary;
  const std::uint32_t origin = cycle_origin(report);
  std::unordered_map<std::uint64_t, std::size_t> phase_index;  // (phase, epoch) -> entry
  std::vector<PhaseEntry> phases;
  tarn_package::StepFacts<StepTotals> steps;

  for (const TileProfile& tile : report.tiles) {
    steps.restart();
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = step_of(sample);
      const StepTotals& totals = steps.find_or_insert(&step, [&] { return totals_of(step, phase_index, phases); });
      if (!totals.exchange) continue;
      ++summary.exchange_samples;
      if (totals.event_cycles == 0) continue;

      const std::uint64_t offset = normalised_offset(sample, origin);
      const std::uint64_t end = offset + duration(sample);
      PhaseEntry& entry = phases[totals.phase];
      if (!entry.seen) {
        entry = PhaseEntry{offset, offset, end, totals.event_cycles, true};
      } else {
        entry.earliest_offset = std::min(entry.earliest_offset, offset);
        entry.latest_start = std::max(entry.latest_start, offset);
        entry.latest_end = std::max(entry.latest_end, end);
        entry.largest_event_cycles = std::max(entry.largest_event_cycles, totals.event_cycles);
      }

      if (!totals.described) continue;
      ++summary.described_samples;
      summary.send_intervals += totals.send_intervals;
      summary.receive_intervals += totals.receive_intervals;
      summary.estimated_send_work_cycles += totals.send;
      summary.estimated_receive_work_cycles += totals.receive;
      summary.estimated_idle_work_cycles += totals.idle;
    }
  }

  for (const PhaseEntry& entry : phases) {
    const std::uint64_t measured = difference_or_zero(entry.latest_end, entry.latest_start);
    summary.measured_phase_cycles += measured;
    summary.scheduled_event_cycles += entry.largest_event_cycles;
    summary.arrival_wait_cycles += difference_or_zero(entry.latest_start, entry.earliest_offset);
    summary.phase_boundary_cycles += difference_or_zero(measured, entry.largest_event_cycles);
  }
  return summary;
}

}  // namespace tarn_profile
