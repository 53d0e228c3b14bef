// The folded-stack export: one line per distinct stack "kind;kernel;operation"
// with the summed durations of its samples, the input format of flame-graph
// tools. Stacks are summed in a hash map keyed by the frames of the step
// (a report has few distinct stacks), then written in byte order of the
// stack text so the same report always gives the same file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "export.h"
#include "export_internal/export_text.h"
#include "export_internal/selected_samples.h"
#include "step_cache.h"

namespace tarn_profile {
namespace {

using export_internal::SelectedSample;

// The stack text of a step, with empty parts left out.
std::string stack_of(const ProfileStep& step, std::string_view kind) {
  std::string stack(kind);
  for (std::string_view part : {std::string_view(step.kernel), std::string_view(step.operation)}) {
    if (part.empty()) continue;
    stack.push_back(';');
    export_internal::append_folded_frame(stack, part);
  }
  return stack;
}

}  // namespace

std::expected<std::size_t, ExportError> export_folded(const ProfileReport& report, const Query& selection,
                                                      const ExportSink& sink) {
  // Steps are shared between samples, so most samples find their stack by
  // the step's address without building its text.
  tarn_package::StepFacts<std::uint64_t*> by_step;
  std::unordered_map<std::string, std::uint64_t> cycles_by_stack;
  const std::size_t exported =
      export_internal::for_each_selected_sample(report, selection, [&](const SelectedSample& selected) {
        std::uint64_t* cycles = by_step.find_or_insert(selected.step, [&] {
          return &cycles_by_stack[stack_of(*selected.step, kind_name(*selected.sample))];
        });
        *cycles += selected.duration;
        return true;
      });

  std::vector<std::pair<std::string_view, std::uint64_t>> lines(cycles_by_stack.begin(), cycles_by_stack.end());
  std::sort(lines.begin(), lines.end());
  PieceBuffer out(sink);
  for (const auto& [stack, cycles] : lines) {
    out.text().append(stack);
    fmt::format_to(std::back_inserter(out.text()), " {}\n", cycles);
    if (auto flushed = out.maybe_flush(); !flushed) return std::unexpected(ExportError::write(flushed.error()));
  }
  if (auto flushed = out.flush(); !flushed) return std::unexpected(ExportError::write(flushed.error()));
  return exported;
}

}  // namespace tarn_profile
