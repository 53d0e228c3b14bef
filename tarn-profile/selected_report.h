// The samples of a profile report that a filter selects, as a report of
// their own: what the viewer page of a filtered render shows.
#pragma once

#include "query.h"

namespace tarn_profile {

// `report` with the same clock, only the tiles `filter` selects (in report
// order; a tile left without samples stays, empty) and in each only the
// samples it selects (in order), which share their steps with `report`.
// Offsets are normalised with the cycle origin of `report`: the selection's
// own origin may be later, so whoever shows its offsets keeps the one of
// the whole report.
ProfileReport selected_report(const ProfileReport& report, const SampleFilter& filter);

}  // namespace tarn_profile
