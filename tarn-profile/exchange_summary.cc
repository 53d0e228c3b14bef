// Exchange-activity totals of a profile report.
//
// Each exchange sample whose step has scheduled event cycles (E) is compared
// with the send and receive intervals its step plans: the planned intervals
// estimate send and receive work, and what is left of E is idle work. The
// samples are also folded into one entry per (phase, epoch), shared by all
// tiles, from which the measured phase length, the wait for the last tile to
// arrive and the time spent beyond the schedule are derived.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "query.h"

namespace tarn_profile {
namespace {

struct PhaseEntry {
  std::uint64_t earliest_offset = 0;
  std::uint64_t latest_start = 0;
  std::uint64_t latest_end = 0;
  std::uint32_t largest_event_cycles = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t difference_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
  ExchangeActivitySummary summary;
  const std::uint32_t origin = cycle_origin(report);
  std::unordered_map<std::uint64_t, PhaseEntry> phases;

  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = step_of(sample);
      if (step.kind != tarn_package::ProfileStepKind::Exchange) continue;
      ++summary.exchange_samples;
      const std::uint32_t event_cycles = step.exchange_event_cycles;
      if (event_cycles == 0) continue;

      const std::uint64_t offset = normalised_offset(sample, origin);
      const std::uint64_t end = offset + duration(sample);
      const std::uint64_t key = (static_cast<std::uint64_t>(step.phase) << 32) | step.epoch;
      auto [it, created] = phases.try_emplace(key, PhaseEntry{offset, offset, end, event_cycles});
      if (!created) {
        PhaseEntry& entry = it->second;
        entry.earliest_offset = std::min(entry.earliest_offset, offset);
        entry.latest_start = std::max(entry.latest_start, offset);
        entry.latest_end = std::max(entry.latest_end, end);
        entry.largest_event_cycles = std::max(entry.largest_event_cycles, event_cycles);
      }

      if (step.exchange_activities.empty()) continue;
      ++summary.described_samples;
      std::uint64_t send = 0;
      std::uint64_t receive = 0;
      for (const auto& activity : step.exchange_activities) {
        const std::uint64_t length =
            activity.end_cycle >= activity.start_cycle ? activity.end_cycle - activity.start_cycle : 0;
        if (activity.kind == tarn_package::ProfileExchangeActivityKind::Receive) {
          ++summary.receive_intervals;
          receive = saturating_add(receive, length);
        } else {
          ++summary.send_intervals;
          send = saturating_add(send, length);
        }
      }
      summary.estimated_send_work_cycles += send;
      summary.estimated_receive_work_cycles += receive;
      summary.estimated_idle_work_cycles += difference_or_zero(event_cycles, saturating_add(send, receive));
    }
  }

  for (const auto& [key, entry] : phases) {
    const std::uint64_t measured = difference_or_zero(entry.latest_end, entry.latest_start);
    summary.measured_phase_cycles += measured;
    summary.scheduled_event_cycles += entry.largest_event_cycles;
    summary.arrival_wait_cycles += difference_or_zero(entry.latest_start, entry.earliest_offset);
    summary.phase_boundary_cycles += difference_or_zero(measured, entry.largest_event_cycles);
  }
  return summary;
}

}  // namespace tarn_profile
