// profile-query's output, written piece by piece. A sample line repeats its
// step's part (phase, quoted operation and kernel) for every sample of that
// step, so that part is made once per step and copied after the numbers.
#include "query_output.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "step_cache.h"
#include "tarn_support.h"

namespace tarn_stack {
namespace {

std::string step_part(const tarn_package::ProfileStep& step) {
  return fmt::format(" phase={}/{} operation={} kernel={}\n", step.phase, step.epoch,
                     tarn_support::quoted(step.operation), tarn_support::quoted(step.kernel));
}

// Each piece is written and flushed at once, as result lines are, so that
// the output keeps its place among log lines.
std::expected<void, int> write_standard_output(std::string_view piece) {
  errno = 0;
  if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size() || std::fflush(stdout) != 0)
    return std::unexpected(errno != 0 ? errno : EIO);
  return {};
}

}  // namespace

std::expected<void, int> write_query_lines(const tarn_profile::StreamedQuery& result, tarn_profile::PieceBuffer& out) {
  const tarn_profile::QueryReport& report = result.report;
  auto text = std::back_inserter(out.text());
  fmt::format_to(text, "tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", report.tile_count,
                 report.matched_sample_count, report.sample_count, report.profile_span_cycles,
                 report.profile_span_ms);
  for (const auto& group : report.groups)
    fmt::format_to(text,
                   "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} max={}\n",
                   tarn_support::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
                   group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset, group.p95_cycles,
                   group.maximum_cycles);
  tarn_package::StepFacts<std::string> step_parts;
  for (const tarn_profile::ChosenSample& chosen : result.chosen) {
    const tarn_package::ProfileStep& step = tarn_profile::step_of(*chosen.sample);
    const std::string& part = step_parts.find_or_insert(&step, [&] { return step_part(step); });
    const std::uint64_t offset = chosen.offset;
    fmt::format_to(text, "sample tile={} range={}..{} cycles={}", chosen.physical_tile, offset,
                   offset + chosen.duration, chosen.duration);
    out.text().append(part);
    if (auto flushed = out.maybe_flush(); !flushed) return flushed;
  }
  return {};
}

void print_query_result(const tarn_profile::StreamedQuery& result, bool json) {
  const tarn_profile::TextSink sink = write_standard_output;
  tarn_profile::PieceBuffer out(sink);
  std::expected<void, int> written;
  if (json) {
    written = tarn_profile::write_pretty_json(result, out);
    if (written) out.text().push_back('\n');
  } else {
    written = write_query_lines(result, out);
  }
  if (written) (void)out.flush();
}

}  // namespace tarn_stack
