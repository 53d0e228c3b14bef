// A profile report condensed to what totals per step need, for showing a
// baseline beside a report: the viewer page compares the cycles of every
// (step, exchange cut) with the baseline's and needs no single baseline
// sample for that, except where time matters.
#pragma once

#include <cstdint>
#include <vector>

#include "query.h"

namespace tarn_profile {

// `report` with the same clock and tiles, where each tile keeps its first
// sample (tile origins are aligned on it) and its exchange samples (cut by
// the exchange phases they fall in), and every other sample is folded into
// per-step totals: one more tile, after the others, holds for each such
// step samples from the report's cycle origin whose lengths add up to the
// step's total (split where a total exceeds a 32-bit length; one sample of
// length 0 for a step whose samples last 0 cycles). For a step,
// the sum of sample lengths is the same as in `report`. Steps are told apart
// by value: equal steps held as separate objects are one step, so the
// result depends only on the report's values.
//
// With `folded_counts`, it receives for each sample of the folded tile, in
// order, how many samples of `report` it stands for (a total split beyond a
// 32-bit length counts them on its first piece, 0 on the others): what a
// comparison per invocation needs of the folded samples.
ProfileReport condensed_report(const ProfileReport& report, std::vector<std::uint64_t>* folded_counts = nullptr);

}  // namespace tarn_profile
