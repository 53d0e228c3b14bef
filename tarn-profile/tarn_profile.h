// Profile analysis: queries over cycle profile reports (selection, grouping,
// interval-union statistics, percentiles, the longest samples), the
// exchange-activity summary, the calibration database of compute-kernel
// timings, the comparison of two reports, the phase analysis (where each
// phase's time goes across the tiles, and what balancing would save) and
// its comparison of two runs, with the JSON forms of their results, and
// the exports of a report into formats other tools read
// (export.h). Nothing here logs or reads files; the exports write only where
// their caller points them.
#pragma once

#include "calibration.h"
#include "condensed_report.h"
#include "diff.h"
#include "export.h"
#include "json.h"
#include "phase_comparison.h"
#include "phases.h"
#include "piece_buffer.h"
#include "query.h"
#include "selected_report.h"
