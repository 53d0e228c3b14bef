// The samples table's rows; see sample_rows.h.
#include "sample_rows.h"

#include <utility>

#include "selected_samples.h"

namespace tarn_profile::export_internal {

SampleRows sample_rows_by_step(const ProfileReport& report, const Query& selection, StepNumbering& steps) {
  // First walk: each selected sample's step id, in walk order, and the
  // samples per step id. Only four bytes a sample are kept: the rows
  // themselves are made by the second walk, straight into their places.
  std::vector<std::uint32_t> step_ids;
  step_ids.reserve(report.sample_count());  // untouched pages of a filtered export cost nothing
  std::vector<std::size_t> first_of_step;  // samples per step id, then where each step's run starts
  for_each_selected_sample(report, selection, [&](const SelectedSample& selected) {
    const auto step_id = static_cast<std::uint32_t>(steps.number(selected));
    if (step_id >= first_of_step.size()) first_of_step.resize(step_id + 1);
    ++first_of_step[step_id];
    step_ids.push_back(step_id);
    return true;
  });

  SampleRows sorted;
  std::size_t start = 0;
  for (std::size_t& count : first_of_step) {
    if (count > 0) ++sorted.step_count;
    start += std::exchange(count, start);
  }
  // Second walk, over the same samples in the same order: a stable
  // counting sort, so within a step the report order, tile then position,
  // stays.
  sorted.rows.resize(step_ids.size());
  std::size_t walked = 0;
  for_each_selected_sample(report, selection, [&](const SelectedSample& selected) {
    const std::uint32_t step_id = step_ids[walked++];
    sorted.rows[first_of_step[step_id]++] = {selected.offset, step_id, static_cast<std::uint32_t>(selected.tile_index),
                                             static_cast<std::uint32_t>(selected.index_in_tile), selected.duration};
    return true;
  });

  for (std::size_t i = 0; i < sorted.rows.size(); ++i)
    if (i == 0 || sorted.rows[i].step_id != sorted.rows[i - 1].step_id ||
        sorted.rows[i].tile_index != sorted.rows[i - 1].tile_index)
      ++sorted.step_tile_runs;
  return sorted;
}

}  // namespace tarn_profile::export_internal
