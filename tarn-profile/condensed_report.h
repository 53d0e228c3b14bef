// A profile report condensed to what totals per step need, for showing a
// baseline beside a report: the viewer page compares the cycles of every
// (step, exchange cut) with the baseline's and needs no single baseline
// sample for that, except where time matters.
#pragma once

#include "query.h"

namespace tarn_profile {

// `report` with the same clock and tiles, where each tile keeps its first
// sample (tile origins are aligned on it) and its exchange samples (cut by
// the exchange phases they fall in), and every other sample is folded into
// per-step totals: one more tile, after the others, holds for each such
// step samples from the report's cycle origin whose lengths add up to the
// step's total (split where a total exceeds a 32-bit length). For a step,
// the sum of sample lengths is the same as in `report`. Steps are told apart
// by value: equal steps held as separate objects are one step, so the
// result depends only on the report's values.
ProfileReport condensed_report(const ProfileReport& report);

}  // namespace tarn_profile
