// profile-phases: where each phase's time goes across the tiles, which tile
// holds it up, and what balancing its compute would save
// (tarn_profile::analyse_phases, whose header states every rule). Prints a
// summary line and one line per phase, or the same as JSON.
//
// With --baseline, both reports are read and analysed on two threads at
// once, and the lines are the comparison (tarn_profile::compare_phases): a
// first line for the two runs, then, per phase present in both, the span's
// change and whether the critical tile moved.
//
// Text lines give times in milliseconds (six decimals) beside cycles where
// the report's clock is known; fractional cycles and ratios have two
// decimals. A report that cannot be opened is the bare operating-system
// error, one the reader rejects the reader's error; with --baseline either
// is named as profile-diff names it.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "argument_registry.h"
#include "commands.h"
#include "handler_files.h"
#include "tarn_profile.h"

namespace tarn_stack {
namespace {

using tarn_profile::PhaseFigures;
using tarn_profile::PhaseOrder;
using tarn_profile::PhaseSummary;
using tarn_support::Error;

constexpr std::array<Choice<PhaseOrder>, 3> order_names = {{
    {"saving", PhaseOrder::Saving},
    {"time", PhaseOrder::Time},
    {"span", PhaseOrder::Span},
}};

std::optional<std::size_t> limit_of(const ProfilePhases& command) {
  if (command.limit == 0) return std::nullopt;
  return command.limit;
}

std::string key_text(const tarn_profile::PhaseKey& key) { return fmt::format("{}/{}", key.phase, key.epoch); }

std::string ratio_text(const std::optional<double>& ratio) {
  return ratio ? fmt::format("{:.2f}", *ratio) : "n/a";
}

std::string signed_percent(const std::optional<double>& percent) {
  return percent ? fmt::format("{:+.2f}", *percent) : "n/a";
}

// " NAME=MS" for `cycles` when the clock is known, nothing otherwise.
std::string ms_field(std::string_view name, double cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return {};
  return fmt::format(" {}={:.6f}", name, tarn_profile::fractional_cycles_to_ms(cycles, clock_hz));
}

double share_of_span(double cycles, std::uint64_t span_cycles) {
  return span_cycles == 0 ? 0.0 : cycles * 100.0 / static_cast<double>(span_cycles);
}

std::string summary_line(const PhaseSummary& summary) {
  const auto& totals = summary.totals;
  return fmt::format(
      "tiles={} matched={}/{} spanCycles={} spanMs={:.6f} phases={} computeCycles={} syncCycles={} exchangeCycles={} "
      "idleCycles={} balanceSavingCycles={:.2f}{} savingPercent={:.2f} largestSaving={} phasesForHalfSaving={}",
      totals.tile_count, totals.matched_sample_count, totals.sample_count, totals.span_cycles, totals.span_ms,
      summary.phase_count, summary.compute_cycles, summary.sync_cycles, summary.exchange_cycles, summary.idle_cycles,
      summary.balance_saving_cycles, ms_field("balanceSavingMs", summary.balance_saving_cycles, totals.clock_hz),
      summary.saving_percent, summary.largest_saving ? key_text(*summary.largest_saving) : "none",
      summary.phases_for_half_saving);
}

std::string phase_line(const PhaseFigures& phase, const PhaseSummary& summary) {
  const std::uint64_t clock_hz = summary.totals.clock_hz;
  return fmt::format(
      "phase={} startCycle={} spanCycles={}{} tiles={} criticalTile={} maxComputeCycles={} meanComputeCycles={:.2f} "
      "imbalance={} syncCycles={} exchangeCycles={} balanceSavingCycles={:.2f}{} savingPercent={:.2f} topKernel={}",
      key_text(phase.key), phase.start_cycle, phase.span_cycles,
      ms_field("spanMs", static_cast<double>(phase.span_cycles), clock_hz), phase.tiles, phase.critical_tile,
      phase.max_compute_cycles, phase.mean_compute_cycles, ratio_text(phase.imbalance), phase.sync_cycles,
      phase.exchange_cycles, phase.balance_saving_cycles,
      ms_field("balanceSavingMs", phase.balance_saving_cycles, clock_hz),
      share_of_span(phase.balance_saving_cycles, summary.totals.span_cycles),
      tarn_support::quoted(phase.top_kernels.empty() ? std::string_view() : phase.top_kernels.front().name));
}

// "spanChange=+N", or "spanChangeMs=+X" when compared in time.
std::string change_field(const tarn_profile::CycleChange& change) {
  return change.cycles ? fmt::format("spanChange={:+}", *change.cycles) : fmt::format("spanChangeMs={:+.6f}", change.ms);
}

std::string comparison_line(const tarn_profile::PhaseComparison& comparison) {
  const std::uint64_t base_clock = comparison.base.totals.clock_hz;
  const std::uint64_t new_clock = comparison.current.totals.clock_hz;
  std::string clocks = base_clock == new_clock ? fmt::format("clockHz={}", base_clock)
                                               : fmt::format("baseClockHz={} newClockHz={}", base_clock, new_clock);
  return fmt::format(
      "{} comparedIn={} baseSpanCycles={} newSpanCycles={} {} spanChangePercent={} basePhases={} newPhases={} "
      "comparedPhases={} baseOnlyPhases={} newOnlyPhases={} criticalTileMoves={}",
      clocks, tarn_profile::measure_name(comparison.compared_in), comparison.base.totals.span_cycles,
      comparison.current.totals.span_cycles, change_field(comparison.span), signed_percent(comparison.span.percent),
      comparison.base.phase_count, comparison.current.phase_count, comparison.phases.size(),
      comparison.base_only_phases, comparison.new_only_phases, comparison.critical_tile_moves);
}

std::string change_line(const tarn_profile::PhaseChange& change) {
  return fmt::format(
      "phase={} baseSpanCycles={} newSpanCycles={} {} spanChangePercent={} baseCriticalTile={} newCriticalTile={} "
      "criticalTileMoved={} baseImbalance={} newImbalance={} baseBalanceSavingCycles={:.2f} "
      "newBalanceSavingCycles={:.2f}",
      key_text(change.current.key), change.base.span_cycles, change.current.span_cycles, change_field(change.span),
      signed_percent(change.span.percent), change.base.critical_tile, change.current.critical_tile,
      change.critical_tile_moved ? "yes" : "no", ratio_text(change.base.imbalance),
      ratio_text(change.current.imbalance), change.base.balance_saving_cycles, change.current.balance_saving_cycles);
}

template <class Element, class Line>
void add_lines(std::string& out, const std::vector<Element>& elements, std::optional<std::size_t> limit, Line line) {
  const std::size_t count = limit ? std::min(*limit, elements.size()) : elements.size();
  for (std::size_t i = 0; i < count; ++i) out += "\n" + line(elements[i]);
}

// A report as read with its analysis, kept together so that the main thread
// can hand the report to release_at_exit.
struct AnalysedReport {
  tarn_package::ProfileReport report;
  tarn_profile::PhaseAnalysis analysis;
};

// Reads and analyses `path`; with `which`, an error names the report as
// profile-diff names it ("reading base report PATH").
std::expected<AnalysedReport, Error> analyse(const Path& path, const tarn_profile::SampleFilter& filters,
                                             std::string_view which = {}) {
  auto report = read_profile_report(path);
  if (!report) {
    if (which.empty()) return std::unexpected(report.error());
    return std::unexpected(
        tarn_support::with_context(fmt::format("reading {} report {}", which, display_path(path)), report.error()));
  }
  tarn_profile::PhaseAnalysis analysis = tarn_profile::analyse_phases(*report, filters);
  return AnalysedReport{std::move(*report), std::move(analysis)};
}

HandlerResult run_comparison(const ProfilePhases& command) {
  std::expected<AnalysedReport, Error> current = std::unexpected(Error());
  std::thread current_reader([&] { current = analyse(command.profile, command.filters, "new"); });
  std::expected<AnalysedReport, Error> base = analyse(*command.baseline, command.filters, "base");
  current_reader.join();
  if (!base) return std::unexpected(base.error());
  if (!current) return std::unexpected(current.error());

  const tarn_profile::PhaseComparison comparison =
      tarn_profile::compare_phases(base->analysis, current->analysis, command.sort_by);
  // The comparison owns copies of everything it shows.
  tarn_support::release_at_exit(std::move(*base));
  tarn_support::release_at_exit(std::move(*current));

  if (command.json) {
    print_line(tarn_profile::pretty_json(comparison, limit_of(command)));
    return {};
  }
  std::string out = comparison_line(comparison);
  add_lines(out, comparison.phases, limit_of(command), change_line);
  print_line(out);
  return {};
}

HandlerResult run_profile_phases(ProfilePhases command) {
  if (command.baseline) return run_comparison(command);
  auto analysed = analyse(command.profile, command.filters);
  if (!analysed) return std::unexpected(analysed.error());
  tarn_profile::PhaseAnalysis analysis = std::move(analysed->analysis);
  tarn_support::release_at_exit(std::move(analysed->report));  // the analysis owns copies of what it shows

  tarn_profile::sort_phases(analysis.phases, command.sort_by);
  if (command.json) {
    print_line(tarn_profile::pretty_json(analysis.summary, analysis.phases, limit_of(command)));
    return {};
  }
  std::string out = summary_line(analysis.summary);
  add_lines(out, analysis.phases, limit_of(command),
            [&](const PhaseFigures& phase) { return phase_line(phase, analysis.summary); });
  print_line(out);
  return {};
}

}  // namespace

constinit const CommandDefinition<ProfilePhases> ProfilePhases::definition = {
    .name = "profile-phases",
    .summary = "Show where each phase's time goes across the tiles, which tile holds it up and what balancing would save",
    .details =
        "A phase lasts as long as its slowest tile. Per phase: the tile with the most compute (criticalTile), the\n"
        "mean compute over the phase's tiles, imbalance = most / mean, and balanceSavingCycles = most - mean.\n"
        "The saving is an estimate: it assumes that the phase waits for its slowest compute, so spreading the\n"
        "compute evenly over the tiles would shorten the phase by that much.",
    .examples =
        "tarn-cli profile-phases run.tpr --limit 5\n"
        "tarn-cli profile-phases new.tpr --baseline old.tpr --json",
    .add_arguments =
        [](ArgumentRegistry& arguments, ProfilePhases& command) {
          arguments.positional("profile", "PROFILE", command.profile,
                               "The profile report to analyse (the new run with --baseline)");
          arguments.option("--baseline", "BASE", command.baseline,
                           "An earlier run's report: show, per phase in both, the span's change and whether the "
                           "critical tile moved");
          arguments.choice("--sort-by", "SORT_BY", command.sort_by, order_names,
                           {.default_text = "saving",
                            .help = "Phase order: largest balance saving first, by start time, or longest first"});
          add_query_filters(arguments, command.filters);
          arguments.option("--at-offset", "AT_OFFSET", command.filters.at_offset,
                           "Keep only samples active at this normalised cycle offset");
          arguments.option("--limit", "LIMIT", command.limit,
                           {.default_text = "20", .help = "Show at most this many phases; 0 shows all"});
          arguments.flag("--json", command.json, "Print the result as one JSON document");
        },
    .run = run_profile_phases,
    .writes_document = [](const ProfilePhases& command) { return command.json; },
};

}  // namespace tarn_stack
