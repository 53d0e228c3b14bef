// The rows of the SQLite export's samples table, in the order the table
// stores them: by step, then tile, then position in the tile. Each step's
// samples are then one run of rows, so per-kernel and per-step queries read
// neighbouring pages through the table's key instead of looking every
// sample up through a separate index, and no such index has to be sorted
// and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query.h"

namespace tarn_profile::export_internal {

struct SelectedSample;

// Gives the step of each sample its row number (the step_id column, from 1
// in the order steps are first seen).
class StepNumbering {
 public:
  virtual std::int64_t number(const SelectedSample& sample) = 0;

 protected:
  ~StepNumbering() = default;
};

// Positions fit 32 bits: a report's lists (tiles, a tile's samples) hold
// fewer than 2^29 entries.
struct SampleRow {
  std::uint64_t offset_cycles = 0;
  std::uint32_t step_id = 0;
  std::uint32_t tile_index = 0;
  std::uint32_t index_in_tile = 0;
  std::uint32_t duration_cycles = 0;
};

struct SampleRows {
  std::vector<SampleRow> rows;     // by step_id, then tile_index, then index_in_tile
  std::size_t step_count = 0;      // distinct step_id values among the rows
  std::size_t step_tile_runs = 0;  // distinct (step_id, tile_index) pairs among the rows
};

// The selected samples of `report` as rows, numbering their steps through
// `steps` in report order.
SampleRows sample_rows_by_step(const ProfileReport& report, const Query& selection, StepNumbering& steps);

}  // namespace tarn_profile::export_internal
